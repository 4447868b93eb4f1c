// qxdefs_pack: makes a definitions source that libqxupdatesdk installs from.
//
//   qxdefs_pack --genkey PRIVATE.pem PUBLIC.pem
//   qxdefs_pack --in DIR --out DIR --version V [--time SECONDS] [--sign PRIVATE.pem]
//
// Copies every regular file below --in to --out, writes --out/manifest and,
// with --sign, --out/manifest.sig. Used by the build for the sample source.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/qxupdatesdk/crypto.h"
#include "engine/qxupdatesdk/manifest.h"

namespace fs = std::filesystem;
using namespace tavro::qxupdatesdk;

namespace {

// Returns 2, so a script can tell a wrong command line from a failed run, which exits with 1.
int Usage() {
  fprintf(stderr,
          "usage: qxdefs_pack --genkey PRIVATE.pem PUBLIC.pem\n"
          "       qxdefs_pack --in DIR --out DIR --version V [--time SECONDS] [--sign PRIVATE.pem]\n");
  return 2;
}

// Binary mode keeps the bytes on disk equal to the bytes that were hashed or signed.
bool WriteText(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
  return static_cast<bool>(out);
}

}  // namespace

// Either makes a key pair and stops, or packs: collect names, copy and hash each file, then write
// the manifest and sign it last, since the signature covers the finished text.
int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--genkey") == 0) {
    if (!GenerateEd25519(argv[2], argv[3])) {
      fprintf(stderr, "qxdefs_pack: cannot make key pair\n");
      return 1;
    }
    return 0;
  }
  std::string in, out, version, sign;
  Manifest m;
  // Options come in name and value pairs. A last name without a value is not visited here; the
  // parity test after the loop turns it away.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--in") in = v;
    else if (k == "--out") out = v;
    else if (k == "--version") version = v;
    else if (k == "--sign") sign = v;
    else if (k == "--time") {
      auto t = tavro::base::ParseInt(v);
      if (!t || *t < 0) return Usage();
      m.time = *t;
    } else {
      return Usage();
    }
  }
  // argc counts the program name, so complete pairs make it odd: three options give 7.
  if (argc % 2 == 0 || in.empty() || out.empty() || !ValidVersion(version)) return Usage();
  m.version = version;
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  if (ec) {
    fprintf(stderr, "qxdefs_pack: %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<std::string> rels;
  for (auto it = fs::recursive_directory_iterator(in, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) rels.push_back(fs::relative(it->path(), in).generic_string());
  }
  if (ec) {
    fprintf(stderr, "qxdefs_pack: %s: %s\n", in.c_str(), ec.message().c_str());
    return 1;
  }
  // Directory iteration has no fixed order; sorting gives the same manifest for the same files.
  std::sort(rels.begin(), rels.end());
  for (const auto& rel : rels) {
    // The same rule as in ParseManifest, so a name that the parser would refuse, such as one with
    // a backslash, stops the packing here.
    if (!SafeRelativePath(rel)) {
      fprintf(stderr, "qxdefs_pack: unusable file name %s\n", rel.c_str());
      return 1;
    }
    std::ifstream f(fs::path(in) / rel, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Sha256 sha;
    sha.Update(data.data(), data.size());
    // Size and hash are taken from the buffer that is written out below, not from a second read.
    m.files.push_back({rel, data.size(), sha.HexDigest()});
    fs::create_directories((fs::path(out) / rel).parent_path(), ec);
    if (!WriteText(fs::path(out) / rel, data)) {
      fprintf(stderr, "qxdefs_pack: cannot write %s\n", rel.c_str());
      return 1;
    }
  }
  std::string manifest = EncodeManifest(m);
  if (!WriteText(fs::path(out) / "manifest", manifest)) return 1;
  if (!sign.empty()) {
    // Signs the very string written as the manifest; a single differing byte would make
    // verification fail. VerifyEd25519 accepts the newline added below.
    std::string sig = SignEd25519(sign, manifest);
    if (sig.empty() || !WriteText(fs::path(out) / "manifest.sig", sig + "\n")) {
      fprintf(stderr, "qxdefs_pack: cannot sign with %s\n", sign.c_str());
      return 1;
    }
  }
  return 0;
}
