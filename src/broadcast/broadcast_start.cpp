/*
 * Builds the relay that a configuration calls for and runs it on a detached thread. The returned
 * handle's stop cancels a child context, and its wait and ended watch a shared future that the
 * thread fulfils when Run returns. setupOf gathers the settings that this file passes to the
 * relay, so equal setups mean a running relay can serve the new configuration. A relay-role site
 * gets a PeerForwarder with its groups; every other site gets a Relay between LAN and tunnel.
 */
#include "broadcast/broadcast_start.h"

#include <chrono>
#include <future>

#include "addr/addr_helpers.h"
#include "base/sys.h"
#include "base/thread.h"
#include "broadcast/peer_forwarder.h"
#include "broadcast/site_relay.h"

namespace broadcast {

namespace {

// The relay's own thread starts the ports' threads and waits for them.
constexpr size_t kRelayStack = 128 * 1024;

// Config.Address without its prefix length; a "/" in the first position is kept.
addr::Addr tunnelIP(const std::string& address) {
  std::string_view text = address;
  if (auto slash = text.find('/'); slash != std::string_view::npos && slash > 0)
    text = text.substr(0, slash);
  auto a = addr::ParseAddr(text);
  return a ? *a : addr::Addr();
}

template <class R>
BroadcastHandle startTask(const base::Context& ctx, std::function<void()> cancel,
                          std::shared_ptr<R> relay, base::LogFunc log, std::string startLine,
                          base::FormatString<base::Error> exitFormat) {
  // The promise is set by the thread when Run returns, or below when no thread starts, so wait
  // ends in both cases.
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = finished->get_future().share();
  auto started = base::StartDetached(
      kRelayStack, [ctx, relay, log, startLine = std::move(startLine), exitFormat, finished] {
        if (log) log(startLine);
        base::Status st = relay->Run(ctx);
        // An error once the context is done counts as a requested stop and is not logged.
        if (!st && !ctx.Done() && log) log(base::Sprintf(exitFormat, st.error()));
        finished->set_value();
      });
  if (!started) {
    // No thread: the relay never runs; its exit line says why.
    if (log) log(base::Sprintf(exitFormat, started.error()));
    finished->set_value();
  }
  // ended polls the shared future with a zero timeout, so it never blocks.
  return BroadcastHandle{std::move(relay), std::move(cancel), [done] { done.wait(); },
                         [done] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }};
}

// Everything of a configuration that the relay it starts reads.
struct RelaySetup {
  bool enable = false;
  bool peerForwarder = false;
  std::vector<int32_t> ports;
  std::vector<std::string> peerTexts;
  std::vector<std::vector<std::string>> groups;
  std::string tunIf;
  std::string tunAddress;
  // A transit branch with standby hubs: peerTexts holds every hub of the
  // group, and the LAN's datagrams follow the one that holds the overlay.
  bool followActiveHub = false;
  bool operator==(const RelaySetup&) const = default;
};

RelaySetup setupOf(const site::Config& cfg) {
  RelaySetup s;
  s.enable = cfg.Broadcast.Enable;
  if (!s.enable) return s;
  s.ports.assign(cfg.Broadcast.Ports.begin(), cfg.Broadcast.Ports.end());
  s.ports.insert(s.ports.end(), cfg.Broadcast.ExtraPorts.begin(), cfg.Broadcast.ExtraPorts.end());
  // Both port lists are merged before addr::UniquePorts, so comparing setups covers the whole port
  // set.
  s.ports = addr::UniquePorts(s.ports);
  s.peerTexts = cfg.PeerIPs();
  // With a failover group, the hubs' tunnel addresses replace the peer list, and the relay follows
  // the active hub.
  if (auto group = cfg.failoverGroup()) {
    s.peerTexts.clear();
    for (const site::Peer& hub : group->hubs)
      if (auto ip = addr::netipParsePrefixAddr(hub.VirtualNet)) s.peerTexts.push_back(std::move(*ip));
    s.followActiveHub = true;
  }
  s.peerForwarder = cfg.role() == site::SiteRole::Relay;
  if (s.peerForwarder) s.groups = BroadcastGroups(cfg);
  s.tunIf = cfg.IfName;
  s.tunAddress = cfg.Address;
  return s;
}

}  // namespace

bool SameBroadcast(const site::Config& a, const site::Config& b) { return setupOf(a) == setupOf(b); }

BroadcastHandle startBroadcast(const base::Context& parent, const site::Config& cfg,
                               const std::string& lanIf, const std::string& lanIP, bool noRelay,
                               base::LogFunc log, std::shared_ptr<const ActiveHub> activeHub) {
  RelaySetup s = setupOf(cfg);
  // A disabled or suppressed relay gets a handle whose stop and wait return at once and whose
  // ended stays false.
  if (noRelay || !s.enable) return BroadcastHandle{nullptr, [] {}, [] {}, [] { return false; }};
  // The child context lets stop end this relay alone, while the end of the parent still reaches
  // it.
  auto [ctx, cancel] = base::Context::WithCancel(parent);

  if (s.peerForwarder) {
    auto fw = std::make_shared<PeerForwarder>();
    fw->PeerIPs = addr::parseAddrs(s.peerTexts);
    for (const auto& g : s.groups) fw->Groups.push_back(addr::parseAddrs(g));
    fw->Ports = s.ports;
    fw->TunIf = s.tunIf;
    fw->Logf = log;
    return startTask(ctx, cancel, std::move(fw), log,
                     base::Sprintf("中转站广播转发启动：端口 %v → %v", s.ports, s.peerTexts),
                     "广播转发退出：%v");
  }

  auto relay = std::make_shared<Relay>();
  relay->LANIf = lanIf;
  if (auto a = addr::ParseAddr(lanIP)) relay->LANIP = *a;
  relay->TunIP = tunnelIP(s.tunAddress);
  relay->PeerIPs = addr::parseAddrs(s.peerTexts);
  relay->Ports = s.ports;
  relay->TunIf = s.tunIf;
  // When the caller passes no ActiveHub, a fresh one is made.
  if (s.followActiveHub) relay->SendTo = activeHub ? std::move(activeHub) : std::make_shared<ActiveHub>();
  relay->Logf = log;
  return startTask(ctx, cancel, std::move(relay), log,
                   base::Sprintf("广播代理启动：%v → %v", s.ports, s.peerTexts), "广播代理退出：%v");
}

}  // namespace broadcast
