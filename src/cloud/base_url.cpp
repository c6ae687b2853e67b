#include "cloud/base_url.h"

#include <algorithm>

#include "addr/netaddr.h"
#include "base/format.h"

namespace cloud {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host of an authority that is nothing but a host and an optional port:
// no user part, nothing a URL parser could read differently from us.
bool loopbackHost(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  if (host == "[::1]") return true;
  auto addr = addr::ParseAddr(host);
  static const addr::Prefix loopback = *addr::ParsePrefix("127.0.0.0/8");
  return addr && loopback.Contains(*addr);
}

bool loopbackAuthority(std::string_view authority) {
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    authority = authority.substr(0, colon);
  }
  return loopbackHost(authority);
}

}  // namespace

base::Status CheckBaseURL(std::string_view base) {
  size_t letters = 0;
  while (letters < base.size() && asciiLetter(base[letters])) ++letters;
  if (letters == 0 || base.substr(letters, 3) != "://") {
    return base::Fail(base::Errorf("server %q 缺少协议，要写成 https://…", base));
  }
  std::string_view scheme = base.substr(0, letters);
  std::string_view rest = base.substr(letters + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (equalFold(scheme, "https")) {
    // libcurl would take the first segment of the path as the host.
    if (authority.empty()) return base::Fail(base::Errorf("server %q 缺少主机名，要写成 https://…", base));
    return {};
  }
  if (!equalFold(scheme, "http") || !loopbackAuthority(authority)) {
    return base::Fail(
        base::Errorf("server %q 必须用 https（明文 http 只允许本机回环地址）", base));
  }
  return {};
}

}  // namespace cloud
