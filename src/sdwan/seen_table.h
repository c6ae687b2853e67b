// The peer forwarder's duplicate memory: keys with the time each was taken as
// new. Entries are kept in the order they were recorded, so that expiry walks
// from the oldest and costs O(1) per entry; the index is an open-addressed
// table over the stored hashes, so that removing an entry never hashes its
// key again. One allocation per recorded key (its bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace sdwan {

class seenTable {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  size_t size() const { return live_; }
  bool contains(std::string_view key) const;
  // The time key was recorded, or null.
  const time_point* Find(std::string_view key, size_t hash) const;
  // Records key at time at, replacing an older record of it.
  void Record(std::string_view key, size_t hash, time_point at);
  // Forgets every record made at or before cutoff, oldest first; stops at the
  // first later one (records are made in time order when the clock is monotonic).
  void ExpireThrough(time_point cutoff);
  // Room for n records before the index grows.
  void Reserve(size_t n);

 private:
  struct entry {
    time_point at;
    size_t hash;
    bool live;
    std::string key;
  };
  size_t homeOf(size_t hash) const { return hash & (slots_.size() - 1); }
  // Slot index holding seq, or npos.
  size_t slotOf(uint64_t seq, size_t hash) const;
  const entry& at(uint64_t seq) const { return entries_[seq - head_]; }
  void eraseSlot(size_t i);
  void rebuild(size_t slots);

  std::deque<entry> entries_;
  uint64_t head_ = 0;              // sequence number of entries_.front()
  std::vector<uint64_t> slots_;    // sequence number + 1; 0 is empty
  size_t live_ = 0;
};

}  // namespace sdwan
