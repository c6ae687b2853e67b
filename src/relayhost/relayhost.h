// The plain Linux relay host: its wg-quick file, apply and teardown scripts,
// and the relay forwarding table that an OpenWrt relay loads too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "site/config.h"

namespace relayhost {

// The generators append into the caller's buffer, so that a script of
// megabytes is written once; the value forms wrap them.
std::string WGQuickConf(const site::Config& c);
void AppendWGQuickConf(std::string& out, const site::Config& c);
std::string ApplyLinux(const site::Config& c);
void AppendApplyLinux(std::string& out, const site::Config& c);
std::string TeardownLinux(const site::Config& c);
// Inserts the FORWARD accept rule between sites of the tunnel dev unless it
// is there already (skipped without iptables).
std::string ForwardAcceptBlock(std::string_view dev);
// Empty unless the site is a relay.
std::string RelayNftRules(const site::Config& c);
void AppendRelayNftRules(std::string& out, const site::Config& c);
// What to reserve for RelayNftRules(c): its size, estimated from above for
// names and nets of usual length.
size_t RelayNftRulesSizeHint(const site::Config& c);

// Makes sure of the runtime directory before a script changes anything: made
// 0700 when missing; anything else there (a link, a file, a directory not
// root's or not 0700) stops the script with exit status 1. The agent makes
// the directory so before it runs a script; a printed script run by hand
// checks for itself.
void AppendRuntimeDirCheck(std::string& out);

// Writes rules to path and loads them as table only when a copy renamed to
// <table>_chk passes nft's dry run; otherwise the rules in force stay.
std::string nftBlock(std::string_view path, std::string_view table, std::string_view rules);
void appendNftBlockHead(std::string& out, std::string_view path);
void appendNftBlockTail(std::string& out, std::string_view path, std::string_view table);
// The same block around the rules that appendRules writes in place; when it
// writes nothing, out is left as it was and false returned.
template <class F>
bool appendNftBlock(std::string& out, std::string_view path, std::string_view table, F&& appendRules) {
  const size_t mark = out.size();
  appendNftBlockHead(out, path);
  const size_t body = out.size();
  appendRules(out);
  if (out.size() == body) {
    out.resize(mark);
    return false;
  }
  appendNftBlockTail(out, path, table);
  return true;
}

}  // namespace relayhost
