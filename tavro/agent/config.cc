/*
 * Overlays run-time choices on a Config record. The product code is kept twice, in product_code
 * and core.app_update.code, and both product setters write the two together so that they stay
 * equal.
 */
#include "tavro/agent/config.h"

#include "tavro/version/build_info.h"

namespace tavro::agent {

void Config::SetLogLevel(uint8_t level) {
  for (auto& s : core.log.services) s.level = static_cast<int8_t>(level);
}

void Config::SetInteractive(bool on) { core.log.interactive = on; }

void Config::SetProductInfo(const std::string& code, const std::string& vendor,
                            const std::string& sku) {
  if (!code.empty()) {
    product_code = code;
    core.app_update.code = code;
  }
  if (!sku.empty()) product_sku = sku;
  if (!vendor.empty()) core.app_update.vendor = vendor;
}

void Config::SetProduct(const std::string& name) {
  const version::BuildProduct* p = nullptr;
  if (name == version::BuildProductTPE().name) {
    p = &version::BuildProductTPE();
  } else if (name == version::BuildProductTBE().name) {
    p = &version::BuildProductTBE();
  } else {
    return;
  }
  // The vendor is left as it was: an edition supplies just its code, name and sku.
  core.app_update.code = p->code;
  core.app_update.product_name = p->name;
  product_code = p->code;
  product_sku = p->sku;
}

}  // namespace tavro::agent
