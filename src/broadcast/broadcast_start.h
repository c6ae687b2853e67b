// Starting the broadcast relay that suits a site's role: the peer forwarder on
// a relay host, the site relay between LAN and tunnel everywhere else.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addr/netaddr.h"
#include "base/context.h"
#include "base/log.h"
#include "broadcast/site_relay.h"
#include "broadcast/statser.h"
#include "site/config.h"

namespace broadcast {

struct BroadcastHandle {
  // The running relay's counters; null when nothing runs.
  std::shared_ptr<Statser> stats;
  // Cancels the relay and returns at once; callable any number of times.
  std::function<void()> stop;
  // Blocks until the relay's task has ended (after stop or the parent's end);
  // returns at once when nothing runs.
  std::function<void()> wait;
  // Whether a relay was started and its task has ended (it failed, or was
  // stopped); false when nothing was started.
  std::function<bool()> ended;
};

// Never fails: problems show up as log lines of the started task. A new start
// on the same ports after the previous stop gets every port (the old sockets
// are waited for briefly). A transit branch with standby hubs relays with
// every hub of its group and sends the LAN's datagrams to the one activeHub
// names (null: the preferred hub).
BroadcastHandle startBroadcast(const base::Context& parent, const site::Config& cfg,
                               const std::string& lanIf, const std::string& lanIP, bool noRelay,
                               base::LogFunc log = base::StderrLog(),
                               std::shared_ptr<const ActiveHub> activeHub = nullptr);

// Whether startBroadcast starts the same relay for a as for b (with the same
// LAN side): then one already running for a serves b unchanged.
bool SameBroadcast(const site::Config& a, const site::Config& b);

// The tunnel addresses (canonical text) of each usable relay group.
std::vector<std::vector<std::string>> BroadcastGroups(const site::Config& c);

}  // namespace broadcast
