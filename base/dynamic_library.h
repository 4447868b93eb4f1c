// Owner of a shared library opened by path (lazy binding), closed on
// destruction. Engine libraries and libHastrel are reached only through it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::base {

class DynamicLibrary {
 public:
  // Opens `path` with lazy binding; the error carries the loader's text.
  static Result<std::unique_ptr<DynamicLibrary>> Open(const std::string& path);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of `name`, or nullptr when the library does not export it.
  void* Symbol(const char* name) const;
  template <typename Fn>
  Fn Function(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  const std::string& Path() const { return path_; }

 private:
  DynamicLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

}  // namespace tavro::base
