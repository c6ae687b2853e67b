// Properties of every script generated from a configuration that validates:
// each here-document ends at its own marker line only, and each value of a
// uci batch stays inside its quotes on its own line.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "relayhost/relayhost.h"
#include "openwrt/openwrt.h"
#include "fuzz_check.h"
#include "site/config.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Single quotes of a uci batch line pair up once the escaped quote '\'' is
// taken out: an unpaired one would carry the value over into the next line.
bool QuotesBalanced(std::string line) {
  for (size_t at; (at = line.find("'\\''")) != std::string::npos;) line.erase(at, 4);
  size_t n = 0;
  for (char c : line) n += c == '\'';
  return n % 2 == 0;
}

// Walks the script's here-documents: every opener "<<'M'" is closed by a line
// that is exactly M, and no other line anywhere is a bare marker.
void CheckHereDocs(const std::string& script) {
  static const char* kMarkers[] = {"UCI", "NFT", "IPT", "WG"};
  std::string open;
  std::map<std::string, int> opened, closed, bare;
  for (const auto& line : Lines(script)) {
    if (!open.empty()) {
      if (line == open) {
        ++closed[open];
        open.clear();
        continue;
      }
      if (open == "UCI") FUZZ_CHECK(QuotesBalanced(line));
      for (const char* m : kMarkers) FUZZ_CHECK(line != m);
      continue;
    }
    for (const char* m : kMarkers) {
      if (line == m) ++bare[m];
      std::string opener = std::string("<<'") + m + "'";
      if (line.size() >= opener.size() &&
          line.compare(line.size() - opener.size(), opener.size(), opener) == 0) {
        open = m;
        ++opened[m];
      }
    }
  }
  FUZZ_CHECK(open.empty());
  FUZZ_CHECK(opened == closed);
  FUZZ_CHECK(bare.empty());
}

void CheckScripts(site::Config cfg) {
  for (const char* backend : {"", "iptables"}) {
    cfg.FirewallBackend = backend;
    CheckHereDocs(openwrt::Apply(cfg, "br-lan", "192.168.1.1"));
    CheckHereDocs(openwrt::Teardown(cfg));
  }
  CheckHereDocs(relayhost::ApplyLinux(cfg));
  CheckHereDocs(relayhost::TeardownLinux(cfg));
  for (const auto& line : openwrt::UCICommands(cfg)) FUZZ_CHECK(QuotesBalanced(line));
  for (const auto& line : openwrt::FirewallCommands(cfg)) FUZZ_CHECK(QuotesBalanced(line));
}

}  // namespace
