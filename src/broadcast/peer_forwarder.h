// The relay host's peer forwarder: a datagram from a peer site on a broadcast
// port goes by unicast to the other peers, or to the other members of the
// source's broadcast group. Identical datagrams from one source within 2
// seconds are passed on once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "site/netaddr.h"
#include "broadcast/seen_table.h"
#include "broadcast/statser.h"

namespace sdwan {

class PeerForwarder : public Statser {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  std::vector<netaddr::Addr> PeerIPs;
  std::vector<std::vector<netaddr::Addr>> Groups;
  std::vector<int32_t> Ports;
  // The tunnel device: a peer's address counts as a peer only on it.
  std::string TunIf;
  base::LogFunc Logf;

  std::atomic<uint64_t> recv{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> drop{0};

  // The time source of dup; the monotonic clock when unset.
  Clock Now;

  [[nodiscard]] base::Status Run(const base::Context& ctx);
  Counters Stats() const override;

  template <class... A>
  void logf(base::FormatString<A...> fmt, const A&... a) const {
    if (Logf) Logf(base::Sprintf(fmt, a...));
  }

  void servePort(const base::Context& ctx, int32_t port);
  // True when the same payload came from src less than 2 seconds ago;
  // otherwise records it.
  bool dup(const netaddr::Addr& src, std::string_view payload);
  // Entries held by the duplicate memory (for tests and benchmarks).
  size_t seenSize();

  std::mutex mu;
  // Keyed by source address text, "|", payload bytes.
  seenTable seen;

 private:
  std::string key_;  // scratch for building the key, guarded by mu
};

}  // namespace sdwan
