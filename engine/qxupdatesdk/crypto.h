// SHA-256 and Ed25519 through OpenSSL, as the updater and its packing tool
// use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/sha256.h"

namespace tavro::qxupdatesdk {

// File hashes are the engine libraries' shared SHA-256.
using engine::Sha256;

// Whether `signature_hex` (128 hex digits, optional final newline) is an
// Ed25519 signature of `message` by the PEM public key `public_key_pem`.
bool VerifyEd25519(std::string_view public_key_pem, std::string_view message, std::string_view signature_hex);

// The text of a PEM key file of at most 64 KiB; nullopt when unreadable.
std::optional<std::string> ReadKeyFile(const std::string& path);

// Signs `message` with the PEM private key in `private_key_file`; "" on failure.
std::string SignEd25519(const std::string& private_key_file, std::string_view message);

// Makes a new key pair: private key written 0600, public key 0644.
bool GenerateEd25519(const std::string& private_key_file, const std::string& public_key_file);

}  // namespace tavro::qxupdatesdk
