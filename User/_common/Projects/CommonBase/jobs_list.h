// Job lists: the "Jobs" array of a job-list property list, each element a
// dictionary with a text "Label". Checking a list and merging additions
// into it need no service manager; submitting jobs does (macos_only.h).
#pragma once

#include <map>
#include <string>

#include "User/_common/Projects/CommonBase/dictionary.h"

namespace qx::common {

// 0 when every element is a dictionary with a text "Label", else 79
// (inappropriate file type). With `labels`, the map label -> index.
int CheckPLIST(const ArrayRef& jobs, std::map<std::string, size_t>* labels);

// The job list of `domain`: the "Jobs" array of the property list file
// "<domain>.plist" (".plist" is not added twice). 0, the read's error, or
// 79 for a file without a proper job list.
int LoadJobsList(const std::string& domain, ArrayRef* jobs);

// Merges `additions` (label -> dictionary of values) into the jobs of
// `domain`, writing the merged list to *out; the file is not changed. For a
// job of the same label: arrays are appended to, dictionaries merged, other
// values replaced; a missing "ProgramArguments" starts an array and a
// missing "EnvironmentVariables" a dictionary. Additions for labels not in
// the list are ignored. EINVAL when a value's type does not fit, -3 for a
// bad index, or LoadJobsList's error.
int MergeJobsList(const std::string& domain, const DictionaryRef& additions, ArrayRef* out);

}  // namespace qx::common
