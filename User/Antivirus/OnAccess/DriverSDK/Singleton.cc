#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"
#include "User/_common/Projects/CommonBase/plist_reader.h"
#include "User/_common/Projects/CommonLang/constants.h"

namespace qx::hastrel {
namespace {

// Keys of Hastrel.plist and the flag bit each one sets.
struct SettingRow {
  const char* key;
  uint32_t bit;
};
constexpr SettingRow QX_HASTREL_SETTINGS[] = {
    {"Exclude child processes", 0x80000},
    {"No reply for child processes", 0x100000},
};

}  // namespace

namespace {
std::mutex g_shared_creation;
std::atomic<SharedState*> g_shared{nullptr};
}  // namespace

uint32_t SettingsBits(std::string_view plist_text) {
  plist::Dictionary dict;
  // Another root, or a file that is not a property list, counts as no file.
  if (plist::ParseXml(plist_text, &dict) != plist::ParseResult::kOk) return 0;
  uint32_t bits = 0;
  for (const auto& row : QX_HASTREL_SETTINGS) {
    if (plist::KeyIsTrue(dict, row.key)) bits |= row.bit;
  }
  return bits;
}

SharedState& Shared() {
  SharedState* s = g_shared.load();
  if (s != nullptr) return *s;
  std::lock_guard lock(g_shared_creation);
  s = g_shared.load();
  if (s == nullptr) {
    // The product constants are written once, here, and only read after the
    // state is handed out; without them the names read as empty.
    common::InitConstants();
    s = new SharedState();
    s->log.Open("Hastrel", nullptr, QXAsl::kSilent);
    g_shared.store(s);
  }
  return *s;
}

void ReleaseShared() { delete g_shared.exchange(nullptr); }

const char* LibraryFolder() {
  static const std::string folder = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) return std::string();
    // The library is often reached through a link (an installation's
    // folder linking to the built one): the tools and settings sit beside
    // the real file, not beside the link.
    std::string path = info.dli_fname;
    if (char* real = realpath(info.dli_fname, nullptr); real != nullptr) {
      path = real;
      free(real);
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  }();
  return folder.c_str();
}

bool QXFltLib_Init() {
  SharedState& s = Shared();
  {
    std::shared_lock lock(s.shared_lock);
    if (s.flags & FL_LIB_INITIALISED) return true;
  }
  std::unique_lock lock(s.shared_lock);
  if (s.flags & FL_LIB_INITIALISED) return true;
  s.flags |= kLibInitialFlags;
  std::ifstream in(std::string(LibraryFolder()) + "Hastrel.plist");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    s.flags |= SettingsBits(text.str());
  }
  return true;
}

uint32_t LibFlags() {
  std::shared_lock lock(Shared().shared_lock);
  return Shared().flags;
}

int GetTraceForWrite(bool take_lock) {
  SharedState& s = Shared();
  std::unique_lock<std::shared_mutex> lock;
  if (take_lock) lock = std::unique_lock(s.shared_lock);
  if (s.trace_pending != -2) {
    s.trace_fd = s.trace_pending < 0 ? -1 : s.trace_pending;
    s.trace_pending = -2;
  }
  return s.trace_fd;
}

int SharedLogFdUnprotected(uint32_t* flags) {
  SharedState& s = Shared();
  int fd = s.log.GetLogFd();
  if (flags != nullptr) *flags = s.log.flags();
  return fd;
}

void AttachThreadLog(uint32_t kind, QXAsl* context, const char* ident) {
  SharedState& s = Shared();
  // Opened silent before anyone else can reach it; the shared settings are
  // copied after registering, under the shared lock, so a change that the
  // host makes meanwhile reaches this context either way.
  context->Open(ident, nullptr, QXAsl::kSilent);
  s.registry.AddThread(kind, context);
  {
    std::shared_lock lock(s.shared_lock);
    uint32_t flags = 0;
    int fd = SharedLogFdUnprotected(&flags);
    context->SetFlags(flags & 0xFFFFu);
    if (fd > 0) context->SetLogFd(fd);
  }
  SetThreadLogContext(context);
}

void DetachThreadLog(uint32_t kind, QXAsl* context) {
  SetThreadLogContext(nullptr);
  Shared().registry.RemoveThread(kind, context);
  context->Close();
}

void Log(int level, const char* format, ...) {
  QXAsl* context = ThreadLogContext();
  if (context == nullptr) context = &Shared().log;
  va_list args;
  va_start(args, format);
  context->VLog(level, format, args);
  va_end(args);
}

}  // namespace qx::hastrel
