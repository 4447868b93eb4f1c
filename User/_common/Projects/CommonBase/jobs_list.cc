/*
 * Loads a job list from a property list file, checks it, and merges additions into an in-memory
 * copy by label. MergeJobsList reads through LoadJobsList, finds each job with the map from
 * CheckPLIST, and has MergeJob change a mutable copy that then takes the job's slot. Failures come
 * back as nonzero numbers, and the merged list is handed over only once all additions have been
 * processed.
 */
#include "User/_common/Projects/CommonBase/jobs_list.h"

#include <cerrno>

#include "User/_common/Projects/CommonBase/plist_values.h"

namespace qx::common {
namespace {

constexpr int kBadList = 79;

// Applies one job's additions to a mutable copy of the job.
int MergeJob(const DictionaryRef& job, const DictionaryRef& additions) {
  for (const auto& [key, value] : additions->entries()) {
    const Value* existing = job->Get(key);
    if (existing == nullptr) {
      // With no existing value to compare against, only these two keys have a required type; other
      // new keys skip the type check.
      if (key == "ProgramArguments" && !std::holds_alternative<ArrayRef>(value)) return EINVAL;
      if (key == "EnvironmentVariables" && !std::holds_alternative<DictionaryRef>(value)) return EINVAL;
      // Containers are copied so that the additions stay as they were.
      if (const ArrayRef* a = std::get_if<ArrayRef>(&value)) {
        job->Set(key, std::make_shared<Array>(**a));
      } else if (const DictionaryRef* d = std::get_if<DictionaryRef>(&value)) {
        job->Set(key, (*d)->MutableCopy());
      } else {
        job->Set(key, value);
      }
      continue;
    }
    if (const ArrayRef* have = std::get_if<ArrayRef>(existing)) {
      const ArrayRef* more = std::get_if<ArrayRef>(&value);
      if (more == nullptr || !*more) return EINVAL;
      // Appends to a fresh array because the existing one is still shared with the loaded list.
      auto merged = std::make_shared<Array>(**have);
      merged->items.insert(merged->items.end(), (*more)->items.begin(), (*more)->items.end());
      job->Set(key, merged);
    } else if (const DictionaryRef* have = std::get_if<DictionaryRef>(existing)) {
      const DictionaryRef* more = std::get_if<DictionaryRef>(&value);
      if (more == nullptr || !*more) return EINVAL;
      DictionaryRef merged = (*have)->MutableCopy();
      // On equal names the addition wins: A=1 merged with B=2 and A=9 gives A=9, B=2.
      for (const auto& [k, v] : (*more)->entries()) merged->Set(k, v);
      job->Set(key, merged);
    } else {
      job->Set(key, value);
    }
  }
  return 0;
}

}  // namespace

int CheckPLIST(const ArrayRef& jobs, std::map<std::string, size_t>* labels) {
  if (!jobs) return kBadList;
  std::map<std::string, size_t> found;
  for (size_t i = 0; i < jobs->items.size(); ++i) {
    const DictionaryRef* job = std::get_if<DictionaryRef>(&jobs->items[i]);
    const std::string* label = job != nullptr && *job ? (*job)->GetString("Label") : nullptr;
    if (label == nullptr) return kBadList;
    // emplace keeps the first index when a label repeats, so a merge reaches only the first of two
    // jobs sharing a label.
    found.emplace(*label, i);
  }
  if (labels != nullptr) *labels = std::move(found);
  return 0;
}

int LoadJobsList(const std::string& domain, ArrayRef* jobs) {
  const std::string suffix = ".plist";
  bool has_suffix = domain.size() >= suffix.size() && domain.compare(domain.size() - suffix.size(), suffix.size(),
                                                                     suffix) == 0;
  Value root;
  int err = LoadPlistEx(has_suffix ? domain : domain + suffix, &root, PlistType::kDictionary);
  // These two reader codes are reported as a bad list; other errors pass through, such as ENOENT
  // for a missing file.
  if (err == -3 || err == -4) return kBadList;
  if (err != 0) return err;
  const Value* list = GetValueFromDictionary(std::get<DictionaryRef>(root), "Jobs", PlistType::kArray);
  if (list == nullptr) return kBadList;
  *jobs = std::get<ArrayRef>(*list);
  return CheckPLIST(*jobs, nullptr);
}

int MergeJobsList(const std::string& domain, const DictionaryRef& additions, ArrayRef* out) {
  if (!additions || out == nullptr) return EINVAL;
  ArrayRef jobs;
  int err = LoadJobsList(domain, &jobs);
  if (err != 0) return err;
  std::map<std::string, size_t> labels;
  err = CheckPLIST(jobs, &labels);
  if (err != 0) return err;
  auto merged = std::make_shared<Array>(*jobs);
  for (const auto& [label, value] : additions->entries()) {
    auto it = labels.find(label);
    if (it == labels.end()) continue;
    const DictionaryRef* add = std::get_if<DictionaryRef>(&value);
    if (add == nullptr || !*add) return EINVAL;
    if (it->second >= merged->items.size()) return -3;
    // The array copy above is shallow, so the job itself is copied before it changes. An error
    // part way drops merged and leaves *out alone.
    DictionaryRef job = std::get<DictionaryRef>(merged->items[it->second])->MutableCopy();
    err = MergeJob(job, *add);
    if (err != 0) return err;
    merged->items[it->second] = job;
  }
  *out = std::move(merged);
  return 0;
}

}  // namespace qx::common
