// Test helper: libqxquar loaded by path from the build, its entry points
// resolved by name as the agent resolves them, and a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/dynamic_library.h"
#include "base/testing/temp_dir.h"
#include "engine/include/qxquar.h"

namespace tavro::qxquar::testing {

// Loads libqxquar and resolves its entry points into function pointers, so that tests call it
// through its C interface. A test calls Load first, since Open and the pointers depend on it, then
// Open for a store handle, which the test itself closes with Delete. The helpers after it give
// tests scratch paths and file checks.
struct QuarLib {
  std::unique_ptr<base::DynamicLibrary> lib;
  pfnQuarCreateEx CreateEx = nullptr;
  pfnQuarSetStringOption SetStringOption = nullptr;
  pfnQuarAddFile AddFile = nullptr;
  pfnQuarReleaseData ReleaseData = nullptr;
  pfnQuarRestoreFile RestoreFile = nullptr;
  pfnQuarEnumCreate EnumCreate = nullptr;
  pfnQuarEnumNext EnumNext = nullptr;
  pfnQuarEnumDelete EnumDelete = nullptr;
  pfnQuarDelete Delete = nullptr;
  pfnQuarGetData GetData = nullptr;
  pfnQuarSetExtraData SetExtraData = nullptr;

  static std::string Path() { return std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib"; }

  // A fatal gtest assertion only returns from this method, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Load() {
    auto r = base::DynamicLibrary::Open(Path());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    lib = std::move(r.value());
// One name gives the member, its type and the symbol: AddFile becomes pfnQuarAddFile and
// "QuarAddFile".
#define QX_RESOLVE(name)                             \
  {                                                  \
    name = lib->Function<pfnQuar##name>("Quar" #name); \
    ASSERT_NE(name, nullptr) << "Quar" #name;        \
  }
    QX_RESOLVE(CreateEx) QX_RESOLVE(SetStringOption) QX_RESOLVE(AddFile)
    QX_RESOLVE(ReleaseData) QX_RESOLVE(RestoreFile) QX_RESOLVE(EnumCreate)
    QX_RESOLVE(EnumNext) QX_RESOLVE(EnumDelete) QX_RESOLVE(Delete) QX_RESOLVE(GetData)
    QX_RESOLVE(SetExtraData)
#undef QX_RESOLVE
  }

  // A store on `folder`, opened the way the agent opens it.
  QUAR_HANDLE Open(const std::string& folder) {
    QUAR_HANDLE h = nullptr;
    // CreateEx refuses the call unless the size equals sizeof(QuarCreateParams) and the flags are
    // 0.
    QuarCreateParams params{8, 0};
    EXPECT_EQ(CreateEx(&h, &params), QUAR_OK);
    EXPECT_EQ(SetStringOption(h, QUAR_OPT_FOLDER, folder.c_str()), QUAR_OK);
    return h;
  }
};

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("qxtest") {}
  std::string Sub(const std::string& name) const { return Path(name); }
};

using base::testing::ReadFile;
using base::testing::WriteFile;

inline bool Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace tavro::qxquar::testing
