// The JSON scanner and writer on arbitrary bytes: whatever parses is written
// back as JSON that parses to the same document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(in);
  if (v) {
    std::string once = json::Marshal(*v);
    auto again = json::Parse(once);
    FUZZ_CHECK(again);
    FUZZ_CHECK(json::Marshal(*again) == once);
    auto indented = json::Parse(json::MarshalIndent(*v));
    FUZZ_CHECK(indented && json::Marshal(*indented) == once);
  } else {
    FUZZ_CHECK(!v.error().Text().empty());
  }
  auto first = json::ParseFirst(in);
  if (v) FUZZ_CHECK(first.has_value());
  return 0;
}
