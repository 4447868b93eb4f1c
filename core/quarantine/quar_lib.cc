/*
 * Opens the quarantine-store library and looks up its entry points, giving out an object only when
 * all of them were found, so its methods can call through the pointers unchecked.
 */
#include "core/quarantine/quar_lib.h"

namespace tavro::quarantine {

std::unique_ptr<QXQuarSDK> QXQuarSDK::Load(const std::string& path) {
  auto lib = base::DynamicLibrary::Open(path);
  if (!lib.ok()) return nullptr;
  // Plain new, since make_unique cannot reach the private constructor.
  std::unique_ptr<QXQuarSDK> sdk(new QXQuarSDK());
  // Stored before the lookups so that the object owns the library its pointers lead into.
  sdk->lib_ = std::move(lib.value());
  const base::DynamicLibrary& l = *sdk->lib_;
  // Resolved in this order; the first missing name refuses the library.
  if (!(sdk->create_ex_ = l.Function<pfnQuarCreateEx>("QuarCreateEx")) ||
      !(sdk->set_string_option_ = l.Function<pfnQuarSetStringOption>("QuarSetStringOption")) ||
      !(sdk->add_file_ = l.Function<pfnQuarAddFile>("QuarAddFile")) ||
      !(sdk->release_data_ = l.Function<pfnQuarReleaseData>("QuarReleaseData")) ||
      !(sdk->restore_file_ = l.Function<pfnQuarRestoreFile>("QuarRestoreFile")) ||
      !(sdk->enum_create_ = l.Function<pfnQuarEnumCreate>("QuarEnumCreate")) ||
      !(sdk->enum_delete_ = l.Function<pfnQuarEnumDelete>("QuarEnumDelete")) ||
      !(sdk->enum_next_ = l.Function<pfnQuarEnumNext>("QuarEnumNext")) ||
      !(sdk->delete_ = l.Function<pfnQuarDelete>("QuarDelete")) ||
      !(sdk->get_data_ = l.Function<pfnQuarGetData>("QuarGetData")) ||
      !(sdk->set_extra_data_ = l.Function<pfnQuarSetExtraData>("QuarSetExtraData"))) {
    // Dropping `sdk` here also releases the library it already owns.
    return nullptr;
  }
  return sdk;
}

}  // namespace tavro::quarantine
