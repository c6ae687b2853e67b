// The address and prefix parser: whatever parses prints a canonical text that
// parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "addr/netaddr.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto a = addr::ParseAddr(in)) {
    auto back = addr::ParseAddr(a->String());
    FUZZ_CHECK(back && *back == *a);
    FUZZ_CHECK(a->Unmap().IsValid());
  } else {
    FUZZ_CHECK(!a.error().Text().empty());
  }
  if (auto p = addr::ParsePrefix(in)) {
    FUZZ_CHECK(p->IsValid());
    auto back = addr::ParsePrefix(p->String());
    FUZZ_CHECK(back && *back == *p);
    addr::Prefix m = p->Masked();
    FUZZ_CHECK(m.Masked() == m);
    FUZZ_CHECK(m.Contains(p->addr().WithZone("")) || !p->addr().Zone().empty());
  }
  if (auto ap = addr::ParseAddrPort(in)) {
    FUZZ_CHECK(ap->addr.IsValid());
  }
  return 0;
}
