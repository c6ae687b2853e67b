#include "broadcast/broadcast_start.h"

#include <future>

#include "addr/addr_helpers.h"
#include "base/sys.h"
#include "base/thread.h"
#include "broadcast/peer_forwarder.h"
#include "broadcast/site_relay.h"

namespace sdwan {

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
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = finished->get_future().share();
  auto started = base::StartDetached(
      kRelayStack, [ctx, relay, log, startLine = std::move(startLine), exitFormat, finished] {
        if (log) log(startLine);
        base::Status st = relay->Run(ctx);
        if (!st && !ctx.Done() && log) log(base::Sprintf(exitFormat, st.error()));
        finished->set_value();
      });
  if (!started) {
    // No thread: the relay never runs; its exit line says why.
    if (log) log(base::Sprintf(exitFormat, started.error()));
    finished->set_value();
  }
  return BroadcastHandle{std::move(relay), std::move(cancel), [done] { done.wait(); }};
}

}  // namespace

BroadcastHandle startBroadcast(const base::Context& parent, const Config& cfgIn,
                               const std::string& lanIf, const std::string& lanIP, bool noRelay,
                               base::LogFunc log) {
  const Config cfg = cfgIn;
  if (noRelay || !cfg.Broadcast.Enable) return BroadcastHandle{nullptr, [] {}, [] {}};
  auto [ctx, cancel] = base::Context::WithCancel(parent);

  std::vector<int32_t> ports(cfg.Broadcast.Ports.begin(), cfg.Broadcast.Ports.end());
  ports.insert(ports.end(), cfg.Broadcast.ExtraPorts.begin(), cfg.Broadcast.ExtraPorts.end());
  ports = addr::UniquePorts(ports);
  std::vector<std::string> peerTexts = cfg.PeerIPs();

  if (cfg.role() == SiteRole::Relay) {
    auto fw = std::make_shared<PeerForwarder>();
    fw->PeerIPs = addr::parseAddrs(peerTexts);
    for (const auto& g : BroadcastGroups(cfg)) fw->Groups.push_back(addr::parseAddrs(g));
    fw->Ports = ports;
    fw->TunIf = cfg.IfName;
    fw->Logf = log;
    return startTask(ctx, cancel, std::move(fw), log,
                     base::Sprintf("中转站广播转发启动：端口 %v → %v", ports, peerTexts),
                     "广播转发退出：%v");
  }

  auto relay = std::make_shared<Relay>();
  relay->LANIf = lanIf;
  if (auto a = addr::ParseAddr(lanIP)) relay->LANIP = *a;
  relay->TunIP = tunnelIP(cfg.Address);
  relay->PeerIPs = addr::parseAddrs(peerTexts);
  relay->Ports = ports;
  relay->TunIf = cfg.IfName;
  relay->Logf = log;
  return startTask(ctx, cancel, std::move(relay), log,
                   base::Sprintf("广播代理启动：%v → %v", ports, peerTexts), "广播代理退出：%v");
}

}  // namespace sdwan
