#include "failover/monitor.h"

#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "addr/addr_helpers.h"
#include "addr/netaddr.h"
#include "base/format.h"
#include "base/strings.h"
#include "failover/hub_choice.h"
#include "failover/icmp_probe.h"
#include "failover/uplink.h"
#include "watch/wg_dump.h"

namespace failover {

namespace {

// The loop keeps a few small tables; the wg calls run in child processes.
constexpr size_t kMonitorStack = 128 * 1024;
// Hubs other than the active one are probed this often: enough to know that a
// standby lives before moving to it, and to time a hold-down.
constexpr int64_t kOtherProbeMs = 1000;
// Route events come in bursts: the uplink is read once they have settled, and
// endpoints are reset at most once per gap, however many come.
constexpr int64_t kUplinkSettleMs = 250;
constexpr int64_t kUplinkGapMs = 1000;
// After an uplink change the endpoints are reset again this long after.
constexpr std::array<int64_t, 2> kFollowUpMs{1000, 3000};
// A look at the uplink without an event, should one have been lost.
constexpr int64_t kUplinkPollMs = 2000;
// Every hub silent while a default route stands: a change the events did not
// show, or hubs that are all down; the reset is repeated after this long, then
// after twice as long each time, up to the maximum.
constexpr int64_t kAllDownResetMs = 5000;
constexpr int64_t kAllDownResetMaxMs = 60000;
// While on a standby, how often the tunnel is read to see whether something
// else (an apply, netifd) put the preferred layout back.
constexpr int64_t kLayoutCheckMs = 5000;
// A socket that could not be opened is tried again after this long.
constexpr int64_t kReopenMs = 1000;
// Endpoints reset per `wg set`.
constexpr size_t kPeersPerSet = 64;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Recent sequence numbers of one hub: an answer to any of them counts.
struct HubProbe {
  std::array<uint8_t, 4> addr{};
  int64_t nextSend = 0;
  std::array<uint16_t, 8> seqs{};
  size_t sent = 0;
  bool Owns(uint16_t seq) const {
    for (size_t i = 0; i < std::min(sent, seqs.size()); ++i) {
      if (seqs[i] == seq) return true;
    }
    return false;
  }
};

class Run {
 public:
  Run(const MonitorOptions& o, std::atomic<bool>& layoutReset)
      : o_(o),
        layoutReset_(layoutReset),
        choice_(o.group ? o.group->hubs.size() : 0,
                {.misses = o.group ? o.group->probeMisses : 1,
                 .holddownMs = o.group ? int64_t{o.group->holddownSec} * 1000 : 0}) {
    if (o_.group) {
      for (const site::Peer& p : o_.group->hubs) {
        hubs_.push_back({.addr = addr::tunnelAddr4Of(p.VirtualNet).value_or(std::array<uint8_t, 4>{})});
      }
      preferredActive();
    }
  }

  void Loop(const base::Context& ctx) {
    uplink_ = ReadUplink();
    while (!ctx.Done()) {
      const int64_t now = nowMs();
      openSockets(now);
      if (o_.group && probe_) probeStep(now);
      uplinkStep(now);
      waitEvents(ctx, nowMs());
    }
  }

 private:
  const std::string& groupName() const { return o_.group->hubs[0].Name; }
  // The preferred hub holds the overlay without a switch of ours (the
  // start, an apply that put the layout back).
  void preferredActive() {
    o_.tally->Active(groupName(), o_.group->hubs[0].Name);
    if (o_.onActive) o_.onActive(o_.group->hubs[0]);
  }
  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) {
    o_.log(base::Sprintf(fmt, a...));
  }
  // Logs err once while it stays the same.
  void logOnce(const base::Error& err) {
    const std::string text = base::Sprintf("%v", err);
    if (text == lastErr_) return;
    lastErr_ = text;
    logf("路径监测：%v", err);
  }

  void openSockets(int64_t now) {
    // A device made anew (an apply, netifd) needs a socket bound anew.
    if (probe_ && now >= deviceCheckAt_) {
      deviceCheckAt_ = now + kReopenMs;
      if (if_nametoindex(o_.ifName.c_str()) != probeIndex_) probe_.reset();
    }
    if (o_.group && !probe_ && now >= reopenAt_) {
      if (auto p = IcmpProbe::Open(o_.ifName)) {
        probe_.emplace(std::move(*p));
        probeIndex_ = if_nametoindex(o_.ifName.c_str());
        deviceCheckAt_ = now + kReopenMs;
      } else {
        logOnce(base::Errorf("探测 socket 无法打开：%w", p.error()));
        reopenAt_ = now + kReopenMs;
      }
    }
    if (!events_ && now >= eventsReopenAt_) {
      if (auto e = UplinkEvents::Open()) {
        events_.emplace(std::move(*e));
      } else {
        logOnce(base::Errorf("路由事件无法订阅：%w", e.error()));
        eventsReopenAt_ = now + kUplinkPollMs;
      }
    }
  }

  void probeStep(int64_t now) {
    if (layoutReset_.exchange(false)) choice_.Reset();
    for (size_t i = 0; i < hubs_.size(); ++i) {
      HubProbe& h = hubs_[i];
      if (now < h.nextSend) continue;
      choice_.Sent(i, now);
      const uint16_t seq = ++seq_;
      h.seqs[h.sent++ % h.seqs.size()] = seq;
      // A send that fails (the device is away) is a miss like any other.
      (void)probe_->Send(h.addr, seq);
      h.nextSend = now + (i == choice_.active() ? o_.group->probeMS : std::max<int64_t>(o_.group->probeMS, kOtherProbeMs));
    }
    if (choice_.TakeProbeOthers()) {
      for (size_t i = 0; i < hubs_.size(); ++i) {
        if (i != choice_.active()) hubs_[i].nextSend = now;
      }
    }
    decide(now);
    checkLayout(now);
  }

  void readAnswers(int64_t now) {
    if (!probe_) return;
    while (auto a = probe_->Receive()) {
      for (size_t i = 0; i < hubs_.size(); ++i) {
        if (hubs_[i].addr == a->from && hubs_[i].Owns(a->seq)) choice_.Answered(i, now);
      }
    }
    decide(now);
  }

  void decide(int64_t now) {
    // Route events not yet looked at: what the probes say may be the old
    // uplink's, not the hubs'.
    if (eventPending_) return;
    const auto& hubs = o_.group->hubs;
    const size_t from = choice_.active();
    auto move = choice_.Decide(now);
    if (!move) {
      if (!choice_.down(from)) {
        noStandbyLogged_ = false;
        downSeen_ = -1;
      } else if (downSeen_ < 0) {
        // The others were just probed at once: give them a round.
        downSeen_ = now;
      } else if (!noStandbyLogged_ && now - downSeen_ >= kOtherProbeMs) {
        logf("故障切换：%s 连续 %d 次探测无应答，没有可用的备用 hub", hubs[from].Name, o_.group->probeMisses);
        noStandbyLogged_ = true;
      }
      allDownReset(now);
      return;
    }
    noStandbyLogged_ = false;
    downSeen_ = -1;
    const site::Peer& to = hubs[move->to];
    if (auto st = o_.wgSet(SwitchArgs(to, hubs[from])); !st) {
      logOnce(base::Errorf("故障切换到 %s 失败：%w", to.Name, st.error()));
      return;
    }
    lastErr_.clear();
    choice_.Moved(move->to);
    // The new active hub is probed at the fast rate from now on.
    hubs_[move->to].nextSend = now;
    std::string reason;
    if (move->reason == MoveReason::ActiveDown) {
      reason = base::Sprintf("%s 连续 %d 次探测无应答", hubs[from].Name, o_.group->probeMisses);
      logf("故障切换：%s 连续 %d 次探测无应答，隧道流量改走 %s", hubs[from].Name, o_.group->probeMisses, to.Name);
    } else {
      reason = base::Sprintf("%s 已稳定 %d 秒", to.Name, o_.group->holddownSec);
      logf("回切：%s 已稳定 %d 秒，隧道流量回到 %s", to.Name, o_.group->holddownSec, to.Name);
    }
    o_.tally->Switched(groupName(), to.Name, static_cast<int64_t>(std::time(nullptr)), std::move(reason));
    if (o_.onActive) o_.onActive(to);
  }

  // While on a standby: has the preferred layout come back behind our back?
  void checkLayout(int64_t now) {
    if (choice_.active() == 0 || now < nextLayoutCheck_) return;
    nextLayoutCheck_ = now + kLayoutCheckMs;
    auto text = o_.dump();
    if (!text) return;
    const std::string& preferredKey = o_.group->hubs[0].PublicKey;
    for (const watch::WgPeer& p : watch::ParseWgDump(*text)) {
      if (p.publicKey != base::TrimSpace(preferredKey)) continue;
      if (("," + p.allowedIPs + ",").find("," + std::string(site::kOverlayBlock) + ",") != std::string::npos) {
        choice_.Reset();
        preferredActive();
      }
    }
  }

  // Every hub silent with a default route in place: the uplink may have
  // changed without an event. Reset once at once, then ever more rarely while
  // the outage lasts; logged once per outage.
  void allDownReset(int64_t now) {
    if (!choice_.allDown()) {
      allDownGap_ = 0;
      return;
    }
    if (uplink_.device.empty() || now - lastAllDownReset_ < allDownGap_) return;
    const bool first = allDownGap_ == 0;
    lastAllDownReset_ = now;
    allDownGap_ = std::min(std::max(allDownGap_ * 2, kAllDownResetMs), kAllDownResetMaxMs);
    auto n = resetEndpoints();
    if (!n) {
      logOnce(base::Errorf("重设 endpoint 失败：%w", n.error()));
      return;
    }
    if (first) logf("所有 hub 都无应答而默认路由仍在，已重设 %d 个对端的 endpoint", *n);
  }

  void uplinkStep(int64_t now) {
    followUp(now);
    if (now < uplinkCheckAt_ || now - lastUplinkReset_ < kUplinkGapMs) return;
    uplinkCheckAt_ = now + kUplinkPollMs;
    eventPending_ = false;
    Uplink seen = ReadUplink();
    if (seen == uplink_) return;
    const std::string change = uplink_.Text() + " → " + seen.Text();
    uplink_ = std::move(seen);
    lastUplinkReset_ = now;
    // Misses counted on the old uplink say nothing about the hubs.
    if (o_.group) choice_.Forgive();
    followUps_ = {now + kFollowUpMs[0], now + kFollowUpMs[1]};
    auto n = resetEndpoints();
    if (!n) {
      logf("上行链路变化（%s），重设 endpoint 失败：%v", change, n.error());
      return;
    }
    logf("上行链路变化（%s），已重设 %d 个对端的 endpoint", change, *n);
  }

  // A packet that was on its way over the old uplink when the endpoints were
  // reset makes WireGuard cache the old source again when it arrives: the
  // reset is repeated twice, quietly, once such packets are gone.
  void followUp(int64_t now) {
    for (int64_t& at : followUps_) {
      if (at == 0 || now < at) continue;
      at = 0;
      if (auto n = resetEndpoints(); !n) logOnce(base::Errorf("重设 endpoint 失败：%w", n.error()));
    }
  }

  // Every peer's endpoint set again to what it is: WireGuard forgets the
  // source address it cached, and the next packet takes the uplink in force.
  base::Result<size_t> resetEndpoints() {
    std::string text = VA_TRY(o_.dump());
    std::vector<std::string> args;
    size_t n = 0;
    for (const watch::WgPeer& p : watch::ParseWgDump(text)) {
      if (p.endpoint.empty()) continue;
      args.insert(args.end(), {"peer", p.publicKey, "endpoint", p.endpoint});
      if (++n % kPeersPerSet == 0) {
        VA_TRY(o_.wgSet(args));
        args.clear();
      }
    }
    if (!args.empty()) VA_TRY(o_.wgSet(args));
    return n;
  }

  void waitEvents(const base::Context& ctx, int64_t now) {
    int64_t until = uplinkCheckAt_;
    for (int64_t at : followUps_) {
      if (at != 0) until = std::min(until, at);
    }
    if (o_.group) {
      for (const HubProbe& h : hubs_) until = std::min(until, h.nextSend);
      if (!probe_) until = std::min(until, reopenAt_);
    }
    if (!events_) until = std::min(until, eventsReopenAt_);
    std::array<pollfd, 3> fds{};
    fds[0] = {ctx.WakeFd(), POLLIN, 0};
    fds[1] = {probe_ ? probe_->fd() : -1, POLLIN, 0};
    fds[2] = {events_ ? events_->fd() : -1, POLLIN, 0};
    const int timeout = static_cast<int>(std::clamp<int64_t>(until - now, 0, kUplinkPollMs));
    if (poll(fds.data(), fds.size(), timeout) <= 0) return;
    if (fds[1].revents != 0) readAnswers(nowMs());
    if (fds[2].revents != 0 && events_->Drain()) {
      // Settle the burst before looking.
      uplinkCheckAt_ = std::min(uplinkCheckAt_, nowMs() + kUplinkSettleMs);
      eventPending_ = true;
    }
  }

  const MonitorOptions& o_;
  std::atomic<bool>& layoutReset_;
  HubChoice choice_;
  std::vector<HubProbe> hubs_;
  std::optional<IcmpProbe> probe_;
  std::optional<UplinkEvents> events_;
  Uplink uplink_;
  uint16_t seq_ = 0;
  int64_t reopenAt_ = 0;
  unsigned probeIndex_ = 0;
  int64_t deviceCheckAt_ = 0;
  int64_t eventsReopenAt_ = 0;
  int64_t uplinkCheckAt_ = 0;
  int64_t lastUplinkReset_ = -kUplinkGapMs;
  int64_t lastAllDownReset_ = 0;
  int64_t allDownGap_ = 0;  // 0: not in an outage
  int64_t nextLayoutCheck_ = 0;
  bool noStandbyLogged_ = false;
  bool eventPending_ = false;
  int64_t downSeen_ = -1;  // when decide first saw the active hub down
  std::array<int64_t, 2> followUps_{};
  std::string lastErr_;
};

}  // namespace

void Tally::forGroupLocked(const std::string& group) {
  if (h_.group == group) return;
  h_ = {};
  h_.group = group;
}

watch::FailoverHealth Tally::Get(const std::string& group) const {
  std::lock_guard lock(mu_);
  if (h_.group == group) return h_;
  watch::FailoverHealth fresh;
  fresh.group = group;
  fresh.active = group;
  return fresh;
}

void Tally::Switched(const std::string& group, std::string active, int64_t when, std::string reason) {
  std::lock_guard lock(mu_);
  forGroupLocked(group);
  h_.active = std::move(active);
  ++h_.switches;
  h_.lastSwitch = when;
  h_.lastReason = std::move(reason);
}

void Tally::Active(const std::string& group, std::string active) {
  std::lock_guard lock(mu_);
  forGroupLocked(group);
  h_.active = std::move(active);
}

base::Result<std::shared_ptr<Monitor>> Monitor::Start(const base::Context& parent, MonitorOptions o) {
  std::shared_ptr<Monitor> m(new Monitor(std::move(o)));
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  m->cancel_ = cancel;
  Monitor* self = m.get();
  auto th = base::StartThread(kMonitorStack, [self, ctx = ctx] { self->run(ctx); });
  if (!th) return base::Fail(base::Errorf("路径监测线程无法启动：%w", th.error()));
  m->thread_ = std::move(*th);
  return m;
}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() {
  if (cancel_) cancel_();
  thread_.Join();
}

void Monitor::run(const base::Context& ctx) {
  Run r(o_, layoutReset_);
  r.Loop(ctx);
}

std::vector<watch::FailoverHealth> Monitor::Report() const {
  if (!o_.group) return {};
  watch::FailoverHealth h = o_.tally->Get(o_.group->hubs[0].Name);
  for (const site::Peer& p : o_.group->hubs) h.hubs.push_back(p.Name);
  return {std::move(h)};
}

std::vector<std::string> SwitchArgs(const site::Peer& to, const site::Peer& from) {
  return {"peer",        std::string(base::TrimSpace(to.PublicKey)),
          "allowed-ips", std::string(site::kOverlayBlock) + "," + to.VirtualNet,
          "peer",        std::string(base::TrimSpace(from.PublicKey)),
          "allowed-ips", from.VirtualNet};
}

}  // namespace failover
