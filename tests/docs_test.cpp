// The operator documentation lists every log line the agent writes; this test
// reads the format texts of every log call in src/ so the tables cannot fall
// behind the code.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using testtools::ReadFile;

// The texts of the adjacent string literals that start at text[at], joined as
// the compiler joins them.
std::string Literals(const std::string& text, size_t at) {
  std::string out;
  for (;;) {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != '"') return out;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) out += text[at++];
      out += text[at];
    }
    ++at;
  }
}

// Format texts of every log call, and the start and exit lines that the
// broadcast start-up hands to its task as texts.
std::set<std::string> LogFormats() {
  static const std::regex call(R"re(\b(Logf|Fatalf|logf)\()re");
  static const std::regex startLine(R"re(Sprintf\(\s*"|"[^"]*退出：%v")re");
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(VA_SOURCE_DIR "/src")) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = ReadFile(e.path());
    const bool starter = e.path().filename() == "broadcast_start.cpp";
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string fmt = Literals(text, it->position() + it->length());
      // A wrapper that passes its format on carries no text of its own.
      if (!fmt.empty()) out.insert(fmt);
    }
    if (!starter) continue;
    for (std::sregex_iterator it(text.begin(), text.end(), startLine), end; it != end; ++it) {
      // Either the whole exit-line literal, or a Sprintf( whose literal follows.
      size_t at = text[it->position()] == '"' ? it->position() : it->position() + it->length() - 1;
      std::string fmt = Literals(text, at);
      if (!fmt.empty()) out.insert(fmt);
    }
  }
  return out;
}

TEST(Docs, EveryLogLineIsDocumented) {
  std::set<std::string> formats = LogFormats();
  ASSERT_GT(formats.size(), 10u) << "the log calls were not found in src/";
  for (const char* doc : {"/docs/troubleshooting.md", "/docs/operator-guide.zh.md"}) {
    std::string text = ReadFile(std::string(VA_SOURCE_DIR) + doc);
    ASSERT_FALSE(text.empty()) << doc;
    for (const auto& fmt : formats) {
      EXPECT_NE(text.find("`" + fmt + "`"), std::string::npos)
          << doc << " does not list the log line " << fmt;
    }
  }
}

}  // namespace
