/*
 * Opens the quarantine store for the agent and forwards each operation to it. New settles the
 * folder first, then loads the library, creates the store and sets its size limit, so a folder it
 * rejects costs no library load. A failure after loading unloads the library again. The Sdk record
 * is shared with the Quarantine object, so an unload is seen by both. Close works in reverse
 * order, the store handle before the library.
 */
#include "core/quarantine/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/file_type.h"
#include "core/quarantine/bridge.h"

namespace tavro::quarantine {

// A detection error is passed on as it is; Quarantine::Metadata turns it into the empty object.
FileKindFn PlatformFileKind() {
  return [](int fd) -> base::Result<FileKind> {
    base::Result<platform::FileTypeInfo> info = platform::FileType(fd);
    if (!info.ok()) return info.error();
    return FileKind{info->ext, info->mime};
  };
}

base::Result<std::unique_ptr<Service>> Service::New(const Config& config, log::Logger logger,
                                                    ServiceOptions options) {
  // Worked out once, because the same number goes to the library as its limit and to Quarantine
  // for the error text.
  const int64_t max_file_size = MaxFileSize(config, options.scanner_max_file_size);
  auto sdk = std::make_shared<Sdk>();
  sdk->logger = logger.With({{"comp", "quarsdk"}});

  const std::string& folder = config.folder;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    // mkdir makes only the last folder of the path, so a missing parent is an error and no tree is
    // built.
    if (errno == ENOENT) {
      // The store holds infected files: only its owner may look inside.
      if (::mkdir(folder.c_str(), 0700) != 0) return base::FsError("mkdir", folder, errno);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Error::New("invalid quarantine folder");
  } else if ((st.st_mode & 07777) != 0700 || st.st_uid != ::geteuid()) {
    // Someone may have looked into the store, or planted entries in it.
    logger.Warn("quarantine folder was not private",
                {{"path", folder}, {"mode", base::Sprintf("%04o", st.st_mode & 07777)}, {"uid", st.st_uid}});
  }

  std::string path = config.sdk.lib.empty() ? kDefaultLibrary : config.sdk.lib;
  sdk->lib = options.load ? options.load(path) : GoQuarSDKLoad(path.c_str());
  if (!sdk->lib) {
    sdk->logger.Error("failed to load quarantine lib", {{"path", path}});
    return base::Error::New("failed to load quarantine library");
  }

  QUAR_HANDLE handle = nullptr;
  QUAR_STATUS status = GoQuarCreate(sdk->lib.get(), folder.c_str(), &handle);
  if (status == QUAR_OK) {
    // The store copies a file's apparent size: without a bound, one sparse
    // file could fill the disk.
    status = GoQuarSetStringOption(sdk->lib.get(), handle, QUAR_OPT_MAX_STORAGE,
                                   std::to_string(max_file_size).c_str());
    // The handle exists by now and is deleted through the library, so this must come before the
    // unload below.
    if (status != QUAR_OK) GoQuarDelete(sdk->lib.get(), handle);
  }
  // A failed creation and a refused limit both end here; the bare status goes into the text, as in
  // "create failed (5)".
  if (status != QUAR_OK) {
    GoQuarSDKUnload(sdk->lib);
    return base::Errorf("create failed (%d)", status);
  }

  // Quarantine keeps this bare pointer, so a clock passed in must outlive the service. The
  // fallback is static and lasts until the process exits.
  base::Clock* clock = options.clock;
  if (clock == nullptr) {
    static base::SystemClock system_clock;
    clock = &system_clock;
  }
  // The constructor is protected, so std::make_unique cannot call it.
  std::unique_ptr<Service> svc(new Service());
  svc->sdk_ = sdk;
  FileKindFn file_kind = options.file_kind ? std::move(options.file_kind) : PlatformFileKind();
  // Inside Service the plain name Quarantine means the method, so the class is written with its
  // namespace.
  svc->current_ =
      std::make_unique<quarantine::Quarantine>(sdk, handle, std::move(file_kind), clock, max_file_size);
  svc->logger_ = std::move(logger);
  svc->folder_ = folder;
  svc->logger_.Info("created");
  return svc;
}

// In a destructor the virtual call runs Service::Close, even if a derived class overrides it.
Service::~Service() { Close(); }

// A dropped library marks the service as closed, so a second call returns at once. current_ is
// closed but kept, so the forwarding methods below still have an object to call.
void Service::Close() {
  if (!sdk_ || !sdk_->lib) return;
  logger_.Info("closing");
  if (current_) current_->Close();
  GoQuarSDKUnload(sdk_->lib);
  logger_.Info("closed");
}

base::Result<std::string> Service::Quarantine(const std::string& path, const std::string& threat) {
  return current_->Add(path, threat);
}
base::Error Service::Walk(const EntryCallback& cb) { return current_->Walk(cb); }
base::Result<Entry> Service::Get(const std::string& id) { return current_->Get(id); }
base::Error Service::Restore(const std::string& id, const std::string& destination) {
  return current_->Restore(id, destination);
}
base::Error Service::Copy(const std::string& id, const std::string& destination) {
  return current_->Copy(id, destination);
}
base::Error Service::Remove(const std::string& id) { return current_->Remove(id); }
base::Error Service::Prune(std::chrono::nanoseconds max_age, std::vector<PrunedItem>* items) {
  return current_->Prune(max_age, items);
}

}  // namespace tavro::quarantine
