/*
 * Checks that base::IsClosed recognises the closed-socket sentinel by identity, even when it is
 * wrapped with %w inside an Errorf message; an error with the same text only, or no error at all,
 * does not count.
 */
#include "base/socket.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"

namespace {

TEST(SocketTest, IsClosedKnowsTheSentinelNotItsText) {
  struct Case {
    const char* name;
    std::optional<base::Error> err;
    bool closed;
  };
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"same text, another error", base::Error::New("use of closed network connection"), false},
      {"a read on a closed socket", base::Errorf("read udp4 0.0.0.0:1: %w", base::ErrClosed()),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::IsClosed(c.err), c.closed);
  }
}

}  // namespace
