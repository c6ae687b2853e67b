// The tunnel's live view as `wg show <if> dump` prints it, for the kernel
// module and wireguard-go alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace watch {

// More peers than a configuration may hold: the rest of a dump is ignored.
inline constexpr size_t kMaxDumpPeers = 1024;

struct WgPeer {
  std::string publicKey;
  std::string endpoint;    // "" for "(none)"
  std::string allowedIPs;  // comma-separated, "" for "(none)"
  int64_t latestHandshake = 0;  // Unix seconds, 0 when never
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// The peer lines of a dump. The interface line (with the private key) is
// skipped unread; a line that is not a well-formed peer line is skipped.
std::vector<WgPeer> ParseWgDump(std::string_view text);

// A WireGuard public key as wg prints it: 44 characters of Base64 ending in "=".
bool IsWgKey(std::string_view key);

}  // namespace watch
