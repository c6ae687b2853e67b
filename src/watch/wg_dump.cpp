#include "watch/wg_dump.h"

#include <array>
#include <charconv>

namespace watch {

namespace {

constexpr size_t kPeerFields = 8;
// Longer than any line wg writes for a configured peer (a few allowed IPs).
constexpr size_t kMaxLine = 16 * 1024;

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Endpoints and allowed IPs are printed by wg itself; anything that is not
// plain printable text did not come from it and is not passed on.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool parsePeer(std::string_view line, WgPeer& p) {
  std::array<std::string_view, kPeerFields> f;
  size_t n = 0;
  while (n < kPeerFields) {
    size_t tab = line.find('\t');
    f[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(tab + 1);
  }
  if (n != kPeerFields || !line.empty()) return false;
  if (!IsWgKey(f[0])) return false;
  if (!printable(f[2]) || !printable(f[3])) return false;
  int64_t hs = 0;
  if (!parseNumber(f[4], hs) || hs < 0) return false;
  if (!parseNumber(f[5], p.rx) || !parseNumber(f[6], p.tx)) return false;
  if (f[7] != "off" && !printable(f[7])) return false;
  p.publicKey = f[0];
  p.endpoint = f[2] == "(none)" ? "" : std::string(f[2]);
  p.allowedIPs = f[3] == "(none)" ? "" : std::string(f[3]);
  p.latestHandshake = hs;
  return true;
}

}  // namespace

bool IsWgKey(std::string_view key) {
  if (key.size() != 44 || key.back() != '=') return false;
  for (size_t i = 0; i + 1 < key.size(); ++i) {
    if (!base64Char(key[i])) return false;
  }
  return true;
}

std::vector<WgPeer> ParseWgDump(std::string_view text) {
  std::vector<WgPeer> out;
  bool first = true;
  while (!text.empty() && out.size() < kMaxDumpPeers) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (first) {
      first = false;
      continue;
    }
    if (line.size() > kMaxLine) continue;
    WgPeer p;
    if (parsePeer(line, p)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace watch
