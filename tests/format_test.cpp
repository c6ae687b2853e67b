/*
 * Checks the formatter's verbs, error wrapping and path helpers. Sprintf refuses mismatched calls
 * at compile time. The mismatch cases therefore go through SprintfRuntime, which instead writes
 * %!verb(type=value), %!verb(MISSING) or %!(EXTRA type=value) into the text.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace {

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::vector<int32_t> ports{137, 138, 5353};
  std::vector<std::string> addrs{"10.66.1.1", "10.66.2.1"};
  // %q escapes quotes, backslashes and control bytes and keeps printable non-ASCII text. An
  // invalid byte and the U+2028 and U+00A0 characters come out as escapes.
  Case cases[] = {
      {base::Sprintf("端口 %d：%s", 5353, "x"), "端口 5353：x"},
      {base::Sprintf("%v → %v", ports, addrs), "[137 138 5353] → [10.66.1.1 10.66.2.1]"},
      {base::Sprintf("%v", std::vector<int32_t>{}), "[]"},
      {base::Sprintf("%v %v", true, false), "true false"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%q", std::string("a\"b\\c\n\t\x01\x7f")), R"("a\"b\\c\n\t\x01\x7f")"},
      {base::Sprintf("%q", std::string("中文\xff")), R"("中文\xff")"},
      {base::Sprintf("%q", std::string("\u2028\u00a0")), R"("\u2028\u00a0")"},
      {base::SprintfRuntime("%d", "x"), "%!d(string=x)"},
      {base::SprintfRuntime("%s %s", "x"), "x %!s(MISSING)"},
      {base::SprintfRuntime("%s", "x", 3), "x%!(EXTRA int=3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Errorf puts the cause's text where %w stands and keeps the cause itself. Is matches it by
// identity, so a new error with the same text does not match.
TEST(Error, WrapKeepsCauseByIdentity) {
  base::Error cause = base::Error::New("open x: no such file or directory");
  base::Error err = base::Errorf("读取 %s 失败：%w", "x", cause);
  EXPECT_EQ(err.Text(), "读取 x 失败：open x: no such file or directory");
  ASSERT_TRUE(err.Unwrap());
  EXPECT_TRUE(err.Unwrap()->SameAs(cause));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(base::Is(err, base::Error::New(cause.Text())));
}

// Join cleans its result, collapsing // and resolving .., as a/c/last-good.json shows. Dir of a
// bare name and Clean of an empty path both give a dot.
TEST(Path, CleanAndDir) {
  EXPECT_EQ(base::Join("/etc/va-duvov/", "key"), "/etc/va-duvov/key");
  EXPECT_EQ(base::Join("a//b/../c", "last-good.json"), "a/c/last-good.json");
  EXPECT_EQ(base::Dir("key"), ".");
  EXPECT_EQ(base::Dir("/etc/va-duvov/key"), "/etc/va-duvov");
  EXPECT_EQ(base::Dir("/key"), "/");
  EXPECT_EQ(base::Clean(""), ".");
}

}  // namespace
