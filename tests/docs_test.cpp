// The operator documentation lists every log line the agent writes; this test
// reads the format texts of every log call in src/ so the tables cannot fall
// behind the code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> LogFormats() {
  static const std::regex call(R"re(\b(Logf|Fatalf|logf)\(\s*"((?:[^"\\]|\\.)*)")re");
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(VA_SOURCE_DIR "/src")) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = ReadAll(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string fmt = (*it)[2];
      // Calls that only pass a format on (logf(fmt, ...) inside a wrapper) carry no text.
      if (!fmt.empty()) out.insert(fmt);
    }
  }
  return out;
}

TEST(Docs, EveryLogLineIsDocumented) {
  std::set<std::string> formats = LogFormats();
  ASSERT_GT(formats.size(), 10u) << "the log calls were not found in src/";
  for (const char* doc : {"/docs/troubleshooting.md", "/docs/operator-guide.zh.md"}) {
    std::string text = ReadAll(std::string(VA_SOURCE_DIR) + doc);
    ASSERT_FALSE(text.empty()) << doc;
    for (const auto& fmt : formats) {
      EXPECT_NE(text.find("`" + fmt + "`"), std::string::npos)
          << doc << " does not list the log line " << fmt;
    }
  }
}

}  // namespace
