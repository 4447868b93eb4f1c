/*
 * Opens the driver library at run time and binds its entry points, all or none. A QXHastrel that
 * Load returns therefore has no null function pointer, and its methods call through them without
 * checking.
 */
#include "core/ap/hastrel_lib.h"

namespace tavro::ap {

std::unique_ptr<QXHastrel> QXHastrel::Load(const std::string& path) {
  auto lib = base::DynamicLibrary::Open(path);
  if (!lib.ok()) return nullptr;
  std::unique_ptr<QXHastrel> h(new QXHastrel());
  h->lib_ = std::move(lib.value());
  const base::DynamicLibrary& l = *h->lib_;
  // Resolved in this order; the first missing name refuses the library.
  if (!(h->start_driver_ = l.Function<fnFlStartDriver>("FlStartDriver")) ||
      !(h->stop_driver_ = l.Function<fnFlStopDriver>("FlStopDriver")) ||
      !(h->set_opt_ = l.Function<fnFlSetOpt>("FlSetOpt")) ||
      !(h->start_scanner2_ = l.Function<fnFlStartScanner2>("FlStartScanner2")) ||
      !(h->stop_scanner_ = l.Function<fnFlStopScanner>("FlStopScanner")) ||
      !(h->query_driver_ = l.Function<fnFlQueryDriver>("FlQueryDriver"))) {
    // The library already belongs to h, so this return closes it again.
    return nullptr;
  }
  return h;
}

}  // namespace tavro::ap
