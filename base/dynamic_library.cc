/*
 * Wraps dlopen, dlsym and dlclose, turning a failed open into an Error.
 */
#include "base/dynamic_library.h"

#include <dlfcn.h>

namespace tavro::base {

Result<std::unique_ptr<DynamicLibrary>> DynamicLibrary::Open(const std::string& path) {
  // Clears any older loader message, so the text read after a failure belongs to this dlopen.
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return Error::New(e ? e : ("cannot open " + path));
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(h, path));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

void* DynamicLibrary::Symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace tavro::base
