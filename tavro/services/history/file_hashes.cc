/*
 * Hashes a regular file with MD5 and SHA-256 in one pass over its bytes. DigestFile opens the
 * file, checks the descriptor, feeds each block read to both digest contexts and finishes them
 * only if the byte count equals the size seen at open. MetaBuildFileHashes writes to the map only
 * after both digests exist.
 */
#include "tavro/services/history/file_hashes.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"

namespace tavro::services {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

base::Error CryptoError(const std::string& path) { return base::Errorf("hash %s: digest failed", path.c_str()); }

// Null stands for a failed allocation and for a failed init alike, so the caller needs one check
// per context.
MdCtx NewDigest(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// High nibble first: the byte 0x3f becomes "3f".
std::string Hex(const unsigned char* data, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (unsigned int i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// OpenSSL sets n to the digest length, 16 for MD5 and 32 for SHA-256, which gives 32 and 64
// digits. The context takes no more data afterwards.
base::Result<std::string> Finish(EVP_MD_CTX* ctx, const std::string& path) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) return CryptoError(path);
  return Hex(md, n);
}

}  // namespace

base::Result<FileDigests> DigestFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting;
  // O_NOFOLLOW keeps a link planted at the path from redirecting the read.
  const int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return base::FsError("open", path, errno);
  base::UniqueFd fd(f);
  struct stat st {};
  // Asks the descriptor, not the path, so type and size belong to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::FsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("hash %s: not a regular file", path.c_str());

  MdCtx md5 = NewDigest(EVP_md5());
  MdCtx sha256 = NewDigest(EVP_sha256());
  if (!md5 || !sha256) return CryptoError(path);

  // The size at open bounds the read, so a file that an attacker keeps
  // appending to cannot hold the caller forever.
  const off_t want = st.st_size;
  off_t done = 0;
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    // Once `want` bytes are in, a single byte is requested to probe for the end. A file of 100000
    // bytes is read as 65536, then 34464, then a probe that must return 0; an empty file starts
    // with the probe.
    const size_t room = done < want ? static_cast<size_t>(std::min<off_t>(want - done, buf.size())) : 1;
    const ssize_t n = ::read(fd.get(), buf.data(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FsError("read", path, errno);
    }
    if (n == 0) break;
    if (done >= want) return base::Errorf("hash %s: file grew while it was read", path.c_str());
    if (EVP_DigestUpdate(md5.get(), buf.data(), static_cast<size_t>(n)) != 1 ||
        EVP_DigestUpdate(sha256.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return CryptoError(path);
    }
    done += n;
  }
  // End of file came before the size seen at open.
  if (done != want) return base::Errorf("hash %s: file shrank while it was read", path.c_str());

  FileDigests out;
  auto m = Finish(md5.get(), path);
  if (!m.ok()) return m.error();
  auto s = Finish(sha256.get(), path);
  if (!s.ok()) return s.error();
  out.md5 = std::move(*m);
  out.sha256 = std::move(*s);
  return out;
}

base::Error MetaBuildFileHashes(google::protobuf::Map<std::string, std::string>* meta, const std::string& path) {
  if (meta == nullptr) return base::Error::New("invalid argument");
  auto digests = DigestFile(path);
  if (!digests.ok()) return digests.error();
  (*meta)["md5"] = std::move(digests->md5);
  (*meta)["sha256"] = std::move(digests->sha256);
  return {};
}

}  // namespace tavro::services
