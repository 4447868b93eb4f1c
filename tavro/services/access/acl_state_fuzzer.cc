// Fuzzes the reading of the access-control record. The first byte picks
// what the rest is:
//   even: the record file as the store holds it ({"l": "<hex>"});
//   odd:  the decrypted state, sealed here with the device key and read
//         back through the record, as the service would load it.
// Nothing may crash; whatever identities are read must write again and
// read back the same, and a sealed state must read exactly as its text does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "tavro/services/access/acl_service_impl.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/record.h"

namespace {

using tavro::services::AclIdentityMap;

void CheckRoundTrip(const AclIdentityMap& map) {
  AclIdentityMap again;
  if (tavro::services::DecodeAclState(tavro::services::EncodeAclState(map), &again)) std::abort();
  if (again != map) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = !tavro::services::InitDeviceCrypt("fuzz host");
  if (!ready) std::abort();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 0) {
    auto doc = tavro::storage::ParseFirstJsonValue(text);
    if (!doc.ok()) return 0;
    AclIdentityMap map;
    (void)tavro::services::ReadAclRecord(*doc, &map);
    CheckRoundTrip(map);
    return 0;
  }

  AclIdentityMap direct;
  const tavro::base::Error direct_err = tavro::services::DecodeAclState(text, &direct);
  CheckRoundTrip(direct);
  auto sealed = tavro::services::DeviceEncrypt(text);
  if (!sealed.ok()) std::abort();
  tavro::base::JsonWriter w;
  tavro::services::AclRecord{tavro::base::HexEncode(*sealed)}.ToJson(w);
  auto doc = tavro::storage::ParseFirstJsonValue(w.Finish());
  if (!doc.ok()) std::abort();
  AclIdentityMap via_record;
  const tavro::base::Error record_err = tavro::services::ReadAclRecord(*doc, &via_record);
  if (via_record != direct || static_cast<bool>(record_err) != static_cast<bool>(direct_err)) std::abort();
  return 0;
}
