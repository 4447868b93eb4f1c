// Support functions that only make sense on macOS: launchd jobs and their
// preference domains, application bundles and their localisations, the
// kernel's process records and disk-image registry paths. They keep their
// places so that callers link, and answer "not supported" (ENOTSUP) with
// their out-values cleared: this system has no launchd, no bundles and no
// I/O registry to ask.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qx::common {

// launchd jobs of a preferences domain.
int LoadPLIST(const std::string& domain, std::vector<std::string>* labels);
int SubmitJobsPath(const std::string& domain);
int StartJobs(const std::string& domain);
int GetJobLabel(const std::string& domain, std::string* label);
int ReloadJob(const std::string& domain_file);
int SubmitJobs(const std::string& domain, const std::map<std::string, std::string>* additions);
int launchd_PidFromName(const std::string& label, pid_t* pid);

// Bundles, localisations and preference domains.
int PluginsPathFromBundle(const std::string& bundle_path, const char* name, std::string* out);
int GetFolderPathFromBundle(std::string* out);
int BundleExecutable(const std::string& bundle_path, std::string* out);
int GetCurrentLanguage(std::string* out);
int GetUsedLanguage(const std::string& bundle_path, std::string* out);
int CFLang_ScannerResolution(unsigned unresolved, unsigned resolved, std::string* out);
int StringFromPlist(const std::string& domain, const std::string& key, std::string* out);
int CreateAndSyncPListPath(const std::string& path, std::string* domain, bool* exists);

// The kernel's process records (kinfo_proc) and disk-image registry paths.
int GetBSDProcessList(std::vector<unsigned char>* records, size_t* count, int selector, int value);
int ImagePathFromDeviceRegPath(const std::string& registry_path, std::string* image_path);

}  // namespace qx::common
