#include "watch/watcher.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unordered_map>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/safe_file.h"
#include "base/sys.h"
#include "watch/wg_dump.h"
#include "watch/wg_tool.h"

namespace watch {

namespace {

// A cycle reads netlink replies into an 8 KiB buffer on the stack.
constexpr size_t kWatchStack = 256 * 1024;

int64_t secondsOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Deps Deps::System() {
  Deps d;
  d.probe = std::make_shared<SystemProbe>();
  d.resolver = std::make_shared<SystemResolver>();
  d.dump = WgDump;
  d.setEndpoint = [](const std::string& ifName, const std::string& key, const std::string& endpoint) {
    return WgSet(ifName, {"peer", key, "endpoint", endpoint});
  };
  d.wallNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
  d.monoNow = [] { return secondsOf(std::chrono::steady_clock::now()); };
  return d;
}

Watcher::Watcher(Options o, Deps d)
    : o_(std::move(o)),
      d_(std::move(d)),
      reresolver_(*d_.resolver,
                  [this](const std::string& key, const std::string& ep) {
                    return d_.setEndpoint(o_.cfg.IfName, key, ep);
                  },
                  o_.log) {
  peers_ = o_.cfg.activePeers();
  history_.resize(peers_.size());
  plan_ = o_.host->Pieces(o_.cfg, o_.lanIf, o_.lanIP, base::LookPath("nft").has_value(),
                         base::LookPath("iptables").has_value());
  backoff_.resize(plan_.size());
  started_ = d_.monoNow();
  lastIndex_ = d_.probe->DeviceIndex(o_.cfg.IfName);
}

void Watcher::repair(Piece p) {
  const std::string name = PieceName(p, o_.cfg.IfName);
  switch (p) {
    case Piece::Device:
      logf("检测到%s丢失，重新应用整套配置", name);
      if (o_.reapply) o_.reapply();
      lastIndex_ = d_.probe->DeviceIndex(o_.cfg.IfName);
      ++repairs_;
      return;
    case Piece::Forwarding: {
      auto fd = base::Open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_NOFOLLOW);
      base::Status st = fd ? base::WriteAll(fd->get(), "1\n", "/proc/sys/net/ipv4/ip_forward")
                           : base::Status(base::Fail(fd.error()));
      if (!st) {
        logf("修复%s失败：%v", name, st.error());
        return;
      }
      break;
    }
    case Piece::MappingTable:
    case Piece::MappingChains:
    case Piece::RelayTable:
    case Piece::ForwardRule: {
      if (!o_.runRepair) return;
      if (auto st = o_.runRepair(o_.host->RepairScript(p, o_.cfg, o_.lanIf, o_.lanIP)); !st) {
        logf("修复%s失败：%v", name, st.error());
        return;
      }
      break;
    }
  }
  ++repairs_;
  logf("检测到%s丢失，已单独修复", name);
}

void Watcher::checkAndRepair() {
  const std::vector<Piece> missing = MissingPieces(plan_, *d_.probe, o_.cfg.IfName);
  for (size_t i = 0; i < plan_.size(); ++i) {
    const Piece p = plan_[i];
    if (std::find(missing.begin(), missing.end(), p) == missing.end()) {
      // With the device gone the other pieces were not looked at.
      if (missing.empty() || p == Piece::Device) backoff_[i].Standing();
      continue;
    }
    Backoff::Verdict v = backoff_[i].Missing(d_.monoNow());
    if (v.waitSec > 0) {
      logf("%s修复后又丢失（可能有别的程序在改），%d 秒后再试", PieceName(p, o_.cfg.IfName),
                           v.waitSec);
    }
    if (v.repair) repair(p);
  }
  // A device made anew by someone else carries a new index the relays do not know.
  if (std::find(plan_.begin(), plan_.end(), Piece::Device) != plan_.end()) {
    const unsigned idx = d_.probe->DeviceIndex(o_.cfg.IfName);
    if (idx != 0 && lastIndex_ != 0 && idx != lastIndex_) {
      logf("隧道接口 %s 已被重建，重启广播中继", o_.cfg.IfName);
      if (o_.restartRelays) o_.restartRelays();
    }
    if (idx != 0) lastIndex_ = idx;
  }
}

Health Watcher::Cycle(const base::Context& ctx, bool onRequest) {
  checkAndRepair();

  std::vector<WgPeer> live;
  const bool device = d_.probe->DeviceIndex(o_.cfg.IfName) != 0;
  if (device) {
    if (auto text = d_.dump(o_.cfg.IfName)) live = ParseWgDump(*text);
  }
  std::unordered_map<std::string_view, const WgPeer*> byKey;
  for (const WgPeer& w : live) byKey.try_emplace(w.publicKey, &w);

  Health h;
  h.role = o_.cfg.Role;
  h.ifName = o_.cfg.IfName;
  if (o_.runState) h.run = o_.runState();
  h.watchSec = o_.watchSec;
  h.staleSec = o_.staleSec;
  const int64_t wall = d_.wallNow();
  const int64_t mono = d_.monoNow();
  h.ts = wall;
  h.peers.reserve(peers_.size());
  for (size_t i = 0; i < peers_.size(); ++i) {
    const site::Peer& p = peers_[i];
    PeerHealth ph;
    ph.name = p.Name;
    ph.publicKey = p.PublicKey;
    ph.configuredEndpoint = p.Endpoint;
    Observation ob;
    if (auto it = byKey.find(p.PublicKey); it != byKey.end()) {
      const WgPeer& w = *it->second;
      ob = {.present = true, .latestHandshake = w.latestHandshake, .rx = w.rx, .tx = w.tx};
      ph.endpoint = w.endpoint;
      ph.latestHandshake = w.latestHandshake;
      ph.handshakeAgeS = w.latestHandshake == 0 ? -1 : std::max<int64_t>(0, wall - w.latestHandshake);
      ph.rx = w.rx;
      ph.tx = w.tx;
      ph.allowedIPs = w.allowedIPs;
    }
    ph.state = history_[i].Update(ob, wall, mono, o_.staleSec);
    if (ob.present && reresolver_.Step(ctx, {p.Name, p.PublicKey, p.Endpoint, ph.state, ph.endpoint}, mono,
                                       started_, o_.staleSec, onRequest)) {
      ++reresolves_;
    }
    h.peers.push_back(std::move(ph));
  }
  h.repairs = repairs_;
  h.reresolves = reresolves_;
  if (o_.failover) h.failover = o_.failover();
  writeFiles(h);
  if (o_.observed) o_.observed(device, h);
  return h;
}

void Watcher::writeFiles(const Health& h) {
  std::string err;
  auto write = [&](const std::string& path, std::string_view data) {
    // The agent's own directory is made on first use, and refused when another
    // user could swap the files in it.
    base::Status st;
    if (base::Dir(path) == site::kRunDir) st = base::EnsureRootOnlyDir(std::string(site::kRunDir));
    if (st) {
      auto w = base::WriteFileSafely(path, data, {.mode = 0644, .exactMode = true, .log = o_.log});
      if (!w) st = base::Fail(w.error());
    }
    if (!st && err.empty()) err = st.error().Text();
  };
  write(o_.healthFile, HealthJSON(h));
  if (!o_.metricsFile.empty()) write(o_.metricsFile, HealthMetrics(h));
  if (!err.empty() && err != lastWriteErr_) logf("写健康状态文件失败：%s", err);
  lastWriteErr_ = err;
}

void Watcher::Run(const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(std::chrono::seconds(o_.watchSec));
  auto next = Clock::now() + interval;
  bool onRequest = false;
  std::optional<Clock::time_point> lastRequested;
  for (;;) {
    (void)Cycle(ctx, onRequest);
    // A cycle's dump, JSON and files are freed by now; between cycles the
    // agent waits, and what they touched need not stay resident.
    base::ReleaseFreeHeap();
    auto now = Clock::now();
    while (next <= now) next += interval;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (!o_.requests) {
      if (ctx.WaitFor(left)) return;
      continue;
    }
    const CycleRequests::Woken w = o_.requests->Wait(ctx, left);
    if (w == CycleRequests::Woken::Done) return;
    onRequest = w == CycleRequests::Woken::Request;
    if (!onRequest) continue;
    auto at = Clock::now() + kRequestSettle;
    if (lastRequested) at = std::max(at, *lastRequested + kRequestGap);
    if (ctx.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()))) return;
    // Everything asked for until now is answered by this one cycle.
    o_.requests->Drain();
    lastRequested = Clock::now();
  }
}

std::unique_ptr<WatchTask> WatchTask::Start(const base::Context& parent, Options o) {
  if (o.watchSec <= 0) return nullptr;
  std::unique_ptr<WatchTask> t(new WatchTask());
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  t->cancel_ = cancel;
  base::LogFunc log = o.log;
  auto th = base::StartThread(kWatchStack, [ctx = ctx, o = std::move(o)]() mutable {
    Watcher w(std::move(o), Deps::System());
    w.Run(ctx);
  });
  if (!th) {
    // The agent goes on without its watch, as it does with watch_sec 0.
    if (log) log(base::Sprintf("watch 无法启动：%v", th.error()));
    return nullptr;
  }
  t->thread_ = std::move(*th);
  return t;
}

void WatchTask::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

WatchTask::~WatchTask() { Stop(); }

}  // namespace watch
