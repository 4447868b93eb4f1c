/*
 * Answers every call with ENOTSUP and does no other work. Inputs are left unnamed because they are
 * not read; each function hands its out pointers to one shared helper that clears them, so a
 * caller that ignores the result finds empty values rather than old ones.
 */
#include "User/_common/Projects/CommonBase/macos_only.h"

#include <cerrno>

namespace qx::common {
namespace {

// Takes any number of out pointers, also none, and skips null ones. Each target gets its type's
// empty value: an empty string or vector, 0 or false.
template <typename... Out>
int NotSupported(Out*... out) {
  ((out != nullptr ? (void)(*out = Out{}) : (void)0), ...);
  return ENOTSUP;
}

}  // namespace

int LoadPLIST(const std::string&, std::vector<std::string>* labels) { return NotSupported(labels); }
int SubmitJobsPath(const std::string&) { return NotSupported(); }
int StartJobs(const std::string&) { return NotSupported(); }
int GetJobLabel(const std::string&, std::string* label) { return NotSupported(label); }
int ReloadJob(const std::string&) { return NotSupported(); }
// The map is an input despite being a pointer, so it is not cleared.
int SubmitJobs(const std::string&, const std::map<std::string, std::string>*) { return NotSupported(); }
int launchd_PidFromName(const std::string&, pid_t* pid) { return NotSupported(pid); }

int PluginsPathFromBundle(const std::string&, const char*, std::string* out) { return NotSupported(out); }
int GetFolderPathFromBundle(std::string* out) { return NotSupported(out); }
int BundleExecutable(const std::string&, std::string* out) { return NotSupported(out); }
int GetCurrentLanguage(std::string* out) { return NotSupported(out); }
int GetUsedLanguage(const std::string&, std::string* out) { return NotSupported(out); }
int CFLang_ScannerResolution(unsigned, unsigned, std::string* out) { return NotSupported(out); }
int StringFromPlist(const std::string&, const std::string&, std::string* out) { return NotSupported(out); }
int CreateAndSyncPListPath(const std::string&, std::string* domain, bool* exists) {
  return NotSupported(domain, exists);
}

// Both out-values are cleared together, so the count agrees with the empty record buffer.
int GetBSDProcessList(std::vector<unsigned char>* records, size_t* count, int, int) {
  return NotSupported(records, count);
}
int ImagePathFromDeviceRegPath(const std::string&, std::string* image_path) { return NotSupported(image_path); }

}  // namespace qx::common
