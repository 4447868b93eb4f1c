// Test helper: a throw-away PKI made at run time with the openssl command,
// so that no private key is ever committed.
//
// In a fresh temporary folder (removed by the destructor):
//   ca.pem                    the test CA
//   server.pem, server.key    signed by the CA, for "localhost" and 127.0.0.1
//   client.pem, client.key    signed by the CA, common name kClientName
//   nameless.pem, nameless.key  signed by the CA, a subject without common name
//   other.pem, other.key      signed by the CA, common name kOtherClientName
//   foreign.pem, foreign.key  a client signed by another CA
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::services::testing {

inline constexpr const char* kClientName = "ui-client";
inline constexpr const char* kOtherClientName = "other-client";

class TestPki {
 public:
  static base::Result<std::unique_ptr<TestPki>> Make();
  ~TestPki();

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The contents of a file of the folder ("" when unreadable).
  std::string Read(const std::string& name) const;

 private:
  TestPki() = default;
  std::string dir_;
};

}  // namespace tavro::services::testing
