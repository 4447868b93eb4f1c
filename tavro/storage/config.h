// Configuration record of the record store (table services.storage).
#pragma once

#include <string>

namespace tavro::storage {

// Kinds of store: "fs", "bolt", "memory"; only "fs" can be built.
using Kind = std::string;

struct Config {
  Kind kind;             // "kind"
  std::string location;  // "location"
};

}  // namespace tavro::storage
