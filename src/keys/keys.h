// Tunnel keys: X25519 key pairs as standard Base64 text, and the key file of
// the cloud mode.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace keys {

struct Keypair {
  std::string priv;
  std::string pub;
};

// A fresh pair from the system's secure random source; the private bytes are
// kept as drawn (clamping happens only inside the scalar multiplication).
[[nodiscard]] base::Result<Keypair> GenerateKeypair();
// The public key of a private key text; surrounding white space is ignored.
[[nodiscard]] base::Result<std::string> PublicFromPrivate(std::string_view text);
// Reads the key file at path, creating it (and its directory) on first use.
// Concurrent callers end with the same key; a damaged or unreadable file is an
// error and is never replaced.
[[nodiscard]] base::Result<Keypair> LoadOrCreateKey(const std::string& path);

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Padding required, CR and LF skipped anywhere, non-zero unused low bits
// accepted; errors read "illegal base64 data at input byte N".
[[nodiscard]] base::Result<std::string> base64Decode(std::string_view text);

}  // namespace keys
