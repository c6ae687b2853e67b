// Key texts: the Base64 decoder and the public-key derivation on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto pub = keys::PublicFromPrivate(in)) {
    // A derived public key is 32 bytes, which Base64 writes as 44 characters ending in one '='
    // pad.
    FUZZ_CHECK(pub->size() == 44 && pub->back() == '=');
    FUZZ_CHECK(keys::base64Decode(*pub).value_or("").size() == 32);
  }
  // Any text that decodes must re-encode to a text that decodes to the same bytes. The texts
  // themselves may differ.
  if (auto raw = keys::base64Decode(in)) {
    auto again = keys::base64Decode(keys::base64Encode(*raw));
    FUZZ_CHECK(again && *again == *raw);
  }
  // Encoding accepts every byte string, including the empty one, and must always decode back to
  // it.
  auto enc = keys::base64Encode(in);
  auto dec = keys::base64Decode(enc);
  FUZZ_CHECK(dec && *dec == in);
  return 0;
}
