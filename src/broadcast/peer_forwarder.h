// The relay host's peer forwarder: a datagram from a peer site on a broadcast
// port goes by unicast to the other peers, or to the other members of the
// source's broadcast group. Identical datagrams from one source within 2
// seconds are passed on once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "addr/netaddr.h"
#include "broadcast/relay_base.h"
#include "broadcast/seen_table.h"

namespace broadcast {

class PeerForwarder : public RelayBase {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  PeerForwarder() : RelayBase("没有要转发的端口", "广播转发：端口 %d 起线程失败：%v") {}

  std::vector<std::vector<addr::Addr>> Groups;

  // The time source of dup; the monotonic clock when unset.
  Clock Now;

  // True when the same payload came from src less than 2 seconds ago;
  // otherwise records it.
  bool dup(const addr::Addr& src, std::string_view payload);
  // Entries held by the duplicate memory (for tests and benchmarks).
  size_t seenSize();
  // Key bytes held by the duplicate memory: at most 4 MiB, as entries are at
  // most 4096 (the oldest go first).
  size_t seenBytes();

  std::mutex mu;
  // Keyed by source address text, "|", payload bytes.
  SeenTable seen;

 private:
  void prepare() override;
  void servePort(int32_t port) override;

  std::string key_;  // scratch for building the key, guarded by mu
};

}  // namespace broadcast
