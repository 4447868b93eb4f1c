// Device-bound encryption of the small secrets the agent keeps in its record
// store (the access-control state, the proxy credentials).
//
// The key is derived from the machine's host UUID, so a copy of the store
// taken to another machine cannot be read there, and an altered record is
// detected. The key is the 32 ASCII bytes of the lower-case hexadecimal MD5
// digest of the UUID text; it is held only in memory and never logged.
//
// Sealed form: nonce (12 bytes, fresh from the system's random source for
// every encryption) | AES-256-GCM ciphertext (as long as the plaintext) |
// tag (16 bytes), no additional data: 28 bytes longer than the plaintext.
// It is binary; holders that keep it in a text field encode it first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::services {

inline constexpr size_t kDeviceNonceSize = 12;
inline constexpr size_t kDeviceTagSize = 16;

// One key and the seal and open operations over it. Immutable once made;
// any number of threads may use it at once.
class DeviceCipher {
 public:
  // The key derived from `seed` (the host UUID text).
  static base::Result<DeviceCipher> FromSeed(std::string_view seed);

  DeviceCipher(const DeviceCipher& other) = default;
  DeviceCipher& operator=(const DeviceCipher& other) = default;
  ~DeviceCipher();

  // The sealed form of `plain`; the empty plaintext seals to 28 bytes. A
  // failure of the random source is returned.
  base::Result<std::string> Encrypt(std::string_view plain) const;
  // The plaintext of a sealed form. Input of kDeviceNonceSize bytes or fewer
  // gives nullopt without an error; data sealed under another key, altered
  // or cut short fails authentication.
  base::Result<std::optional<std::string>> Decrypt(std::string_view sealed) const;

 private:
  DeviceCipher() = default;
  std::array<uint8_t, 32> key_{};
};

// The authentication failure of Decrypt.
const base::Error& ErrDeviceDecrypt();

// The process-wide cipher. InitDeviceCrypt runs once at start with the host
// UUID, before any service is built; a later call replaces the cipher.
base::Error InitDeviceCrypt(std::string_view seed);
// Encrypt and Decrypt of the process-wide cipher; both fail with "device
// key not initialized" before InitDeviceCrypt.
base::Result<std::string> DeviceEncrypt(std::string_view plain);
base::Result<std::optional<std::string>> DeviceDecrypt(std::string_view sealed);

}  // namespace tavro::services
