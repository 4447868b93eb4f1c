// Initialises the services package as the agent does at start and prints
// the internal identity it drew, for the test that compares two starts.
#include <cstdio>

#include "tavro/services/schema/package.h"

int main() {
  if (tavro::base::Error err = tavro::services::InitPackage()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::printf("%s\n", tavro::services::AclLocalId().c_str());
  return 0;
}
