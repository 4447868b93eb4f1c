/*
 * Opens the library and fills the function pointers that the header's inline methods call through.
 */
#include "core/update/updater_lib.h"

namespace tavro::update {

std::unique_ptr<QXUpdateLib> QXUpdateLib::Load(const std::string& path) {
  auto lib = base::DynamicLibrary::Open(path);
  if (!lib.ok()) return nullptr;
  std::unique_ptr<QXUpdateLib> t(new QXUpdateLib());
  t->lib_ = std::move(lib.value());
  const base::DynamicLibrary& l = *t->lib_;
  // Stops at the first missing name. Returning then destroys t and the library object it owns, so
  // no caller gets a partly filled table.
  if (!(t->create_ = l.Function<pfnQXUpdSdkCreate>("QXUpdSdkCreate")) ||
      !(t->destroy_ = l.Function<pfnQXUpdSdkDestroy>("QXUpdSdkDestroy")) ||
      !(t->set_option_ = l.Function<pfnQXUpdSdkSetOption>("QXUpdSdkSetOption")) ||
      !(t->perform_update_ = l.Function<pfnQXUpdSdkPerformUpdate>("QXUpdSdkPerformUpdate")) ||
      !(t->perform_install_ = l.Function<pfnQXUpdSdkPerformInstall>("QXUpdSdkPerformInstall"))) {
    return nullptr;
  }
  return t;
}

}  // namespace tavro::update
