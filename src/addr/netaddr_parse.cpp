/*
 * Parses text into IPv4 and IPv6 addresses, prefixes and address-port pairs. ParseAddr picks the
 * family by the first '.', ':' or '%' it meets. parseV4 and parseV6 fill a byte array that
 * Addr::From4 or Addr::From16 turns into an address, and parseV6 hands an embedded dotted tail to
 * the same field parser that parseV4 uses. Address errors go through addrError so that they quote
 * the whole input. ParsePrefix and ParseAddrPort split off their suffix at the last '/' or ':',
 * then reuse ParseAddr for the address and parseDecimal for the number.
 */
#include "addr/netaddr.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"

namespace addr {

namespace {

// Builds "ParseAddr(<quoted input>): msg" and, when at is non-empty, appends the quoted remainder
// where parsing stopped.
base::Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + base::Quote(in) + "): ";
  text += msg;
  if (!at.empty()) text += " (at " + base::Quote(at) + ")";
  return base::Error::New(std::move(text));
}

// Parses the dotted quad in[off:end] into out; errors name the whole input.
std::optional<base::Error> parseV4Fields(std::string_view in, size_t off, size_t end,
                                         uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a field that began with 0 is refused, so "01" fails while "0" and
      // "10" pass.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after every digit, so val stays at most 2559 and cannot overflow; "256" fails at
      // its third digit.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A dot at the start, at the end or right after another dot would leave an empty field.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot would start a fifth field.
      if (pos == 3) return addrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // Fewer than three dots means fewer than four fields, and empty text fails here too. The last
  // field has no dot to store it, so it is stored below.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

base::Result<Addr> parseV4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (auto err = parseV4Fields(s, 0, s.size(), f.data())) return base::Fail(*err);
  return Addr::From4(f);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value and length of the hex group at the front of s.
base::Result<std::pair<uint32_t, size_t>> hexGroup(std::string_view in, std::string_view s) {
  size_t off = 0;
  uint32_t acc = 0;
  for (; off < s.size(); ++off) {
    int h = hexValue(s[off]);
    if (h < 0) break;
    // The length is checked after the digit is added, so a fifth digit (off 4) fails. acc holds at
    // most 20 bits at that point.
    acc = (acc << 4) + static_cast<uint32_t>(h);
    if (off > 3) return base::Fail(addrError(in, "each group must have 4 or less digits", s));
  }
  // An empty group fails here, as with a leading single colon in ":1".
  if (off == 0) {
    return base::Fail(addrError(in, "each colon-separated field must have at least one digit", s));
  }
  return std::pair{acc, off};
}

// Moves the i bytes read after the "::" at byte ellipsis to the end and
// zero-fills the gap.
std::optional<base::Error> expandEllipsis(std::string_view in, std::array<uint8_t, 16>& ip, int i,
                                          int ellipsis) {
  // i is the count of bytes written. Example "1::2": group 1 fills bytes 0-1, ellipsis is 2, group
  // 2 fills bytes 2-3 and i is 4. n is 12, so bytes 2-3 move to 14-15 and bytes 2-13 become zero.
  // The copy runs backwards so that overlapping bytes are not overwritten before they move.
  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // All 16 bytes are filled yet a :: was seen, so the :: stood for no group at all.
    return addrError(in, "the :: must expand to at least one field of zeros");
  }
  return std::nullopt;
}

// The dotted IPv4 tail s (ending at byte end of in) into ip at byte i.
std::optional<base::Error> embeddedV4(std::string_view in, std::string_view s, size_t end,
                                      std::array<uint8_t, 16>& ip, int i, int ellipsis) {
  // Without a ::, six groups must come first, so the tail starts exactly at byte 12.
  if (ellipsis < 0 && i != 12) {
    return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
  }
  if (i + 4 > 16) {
    return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
  }
  // end - s.size() is the offset of the tail within in, and end stops before any zone.
  return parseV4Fields(in, end - s.size(), end, ip.data() + i);
}

base::Result<Addr> parseV6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  // Everything after the first '%' is the zone; it is cut off before the address is parsed.
  if (size_t p = s.find('%'); p != std::string_view::npos) {
    zone = std::string(s.substr(p + 1));
    s = s.substr(0, p);
    if (zone.empty()) return base::Fail(addrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of the "::"
  // A leading :: puts the zeros at byte 0, and "::" alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(std::move(zone));
  }

  int i = 0;
  while (i < 16) {
    const auto [acc, off] = VA_TRY(hexGroup(in, s));

    // A dot right after the group means the group was the first field of a dotted IPv4 tail, so
    // the rest of s is parsed as that tail.
    if (off < s.size() && s[off] == '.') {
      const size_t end = zone.empty() ? in.size() : in.size() - zone.size() - 1;
      if (auto err = embeddedV4(in, s, end, ip, i, ellipsis)) return base::Fail(*err);
      // s is emptied so the trailing-garbage check passes, and i counts the four IPv4 bytes for
      // the expansion.
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return base::Fail(addrError(in, "unexpected character, want colon", s));
    // A single trailing colon, as in "1:", fails here.
    if (s.size() == 1) {
      return base::Fail(addrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    // A second colon marks the ::, and ellipsis records the byte count at which the zeros go.
    if (s[0] == ':') {
      if (ellipsis >= 0) return base::Fail(addrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // The loop stops at 16 bytes, so any text past the eighth group lands here.
  if (!s.empty()) return base::Fail(addrError(in, "trailing garbage after address", s));

  if (auto err = expandEllipsis(in, ip, i, ellipsis)) return base::Fail(*err);
  return Addr::From16(ip).WithZone(std::move(zone));
}

// Decimal digits only, no sign; false when empty, not digits or above max.
bool parseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: v*10+d exceeds max exactly when v > (max-d)/10. With max 65535
    // and v 6553, d 5 gives 6553 and passes, while d 6 gives 6552 and fails.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

base::Result<Addr> ParseAddr(std::string_view s) {
  // The first of these characters decides the family. An IPv6 address with an IPv4 tail has a
  // colon before its dot, and a leading '%' has no address before its zone.
  for (char c : s) {
    switch (c) {
      case '.':
        return parseV4(s);
      case ':':
        return parseV6(s);
      case '%':
        return base::Fail(addrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  // Reached for empty text or text with none of the three characters, such as "1234".
  return base::Fail(addrError(s, "unable to parse IP"));
}

base::Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view msg) {
    return base::Fail(
        base::Error::New("netip.ParsePrefix(" + base::Quote(s) + "): " + std::string(msg)));
  };
  // Splitting at the last slash means any earlier slash stays in the address part, where ParseAddr
  // refuses it.
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return fail(ip.error().Text());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = s.substr(slash + 1);
  uint64_t bits = 0;
  // A sign or a leading zero is refused, though a plain "0" is a length.
  if ((bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) ||
      !parseDecimal(bitsText, std::numeric_limits<int64_t>::max(), &bits)) {
    return fail("bad bits after slash: " + base::Quote(bitsText));
  }
  // Lengths above the address's BitLen fail; huge numbers already failed above as bad bits.
  if (bits > static_cast<uint64_t>(ip->BitLen())) return fail("prefix length out of range");
  return Prefix(std::move(*ip), static_cast<int>(bits));
}

base::Result<AddrPort> ParseAddrPort(std::string_view s) {
  // Splitting at the last colon works because IPv6 hosts must be bracketed and so keep their own
  // colons on the left.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(base::Error::New("not an ip:port"));
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.empty()) return base::Fail(base::Error::New("no IP"));
  if (port.empty()) return base::Fail(base::Error::New("no port"));
  bool bracketed = false;
  if (host[0] == '[') {
    // The size check catches a lone "[".
    if (host.size() < 2 || host.back() != ']') return base::Fail(base::Error::New("missing ]"));
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  uint64_t portValue = 0;
  // The port is read before the host, so a bad port is reported first. Leading zeros pass, as in
  // "080".
  if (!parseDecimal(port, 65535, &portValue)) {
    return base::Fail(
        base::Error::New("invalid port " + base::Quote(port) + " parsing " + base::Quote(s)));
  }
  Addr ip = VA_TRY(ParseAddr(host));
  // Brackets are allowed only around IPv6 hosts and are required for them.
  if (bracketed && ip.Is4()) {
    return base::Fail(base::Error::New("invalid ip:port " + base::Quote(s) +
                                       ", square brackets can only be used with IPv6 addresses"));
  }
  if (!bracketed && ip.Is6()) {
    return base::Fail(base::Error::New("invalid ip:port " + base::Quote(s) +
                                       ", IPv6 addresses must be surrounded by square brackets"));
  }
  return AddrPort{std::move(ip), static_cast<uint16_t>(portValue)};
}

}  // namespace addr
