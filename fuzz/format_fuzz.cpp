// The message formatter on arbitrary bytes: %q above all, since log lines and
// validation messages quote texts that come from configuration files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "fuzz_check.h"

namespace {

bool ValidUtf8Printable(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && c < 0xC2) return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string q = base::Quote(in);
  // A quoted text is one line of printable UTF-8 between double quotes, so it
  // can never break a log line or a message apart.
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(ValidUtf8Printable(q));
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\') {
      ++i;
      continue;
    }
    FUZZ_CHECK(q[i] != '"');
  }
  // The input as a format with a fixed set of arguments must never misbehave.
  std::vector<int32_t> ports{1, 2};
  std::string out = base::SprintfRuntime(in, in, 7, ports, true);
  base::Error e = base::ErrorfRuntime(in, base::Error::New("cause"), in);
  (void)out;
  (void)e.Text();
  return 0;
}
