// The peer forwarder's duplicate memory: keys with the time each was taken as
// new. Records are kept in the order they were made, in fixed-size chunks,
// with their key bytes appended to byte chunks beside them: expiry walks from
// the oldest and costs O(1) per record, a chunk goes back to a small spare
// list once all its records are gone, and a steady stream of new keys takes
// its chunks from that list, so it allocates nothing. Chunks are mapped from
// the system, so the memory of a storm goes back once it has expired. Nothing
// is ever moved, so a growing table never stalls the forwarder. The index is an
// open-addressed table whose slots carry part of the hash, so that probing
// and removing touch neither the records nor the key bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/sys.h"

namespace broadcast {

class SeenTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  size_t size() const { return live_; }
  bool contains(std::string_view key) const;
  // The time key was recorded, or null.
  const TimePoint* Find(std::string_view key, size_t hash) const;
  // Records key at time at, replacing an older record of it.
  void Record(std::string_view key, size_t hash, TimePoint at);
  // Forgets every record made at or before cutoff, oldest first; stops at the
  // first later one (records are made in time order when the clock is monotonic).
  void ExpireThrough(TimePoint cutoff);
  // Forgets the oldest records until one more record with a key of keyLen
  // bytes keeps the table within maxRecords records and maxBytes key bytes.
  void MakeRoom(size_t keyLen, size_t maxRecords, size_t maxBytes);
  // Key bytes of the records held, replaced ones included.
  size_t keyBytes() const { return keyBytes_; }
  // Room for n records before the index grows.
  void Reserve(size_t n);
  // Bytes held by the chunks, spare ones included, and the index (for benchmarks).
  size_t Footprint() const;

 private:
  static constexpr int kRecordShift = 12;
  static constexpr uint64_t kRecordsPerChunk = uint64_t(1) << kRecordShift;

  struct Entry {
    TimePoint at;
    uint64_t hash;
    const char* key;  // in a byte chunk; null when empty
    uint32_t len;
    bool live;
  };
  // Chunks are unmapped without running destructors.
  static_assert(std::is_trivially_destructible_v<Entry>);
  struct ByteChunk {
    base::Pages mem;
    size_t used = 0;
    uint64_t lastSeq = 0;  // the newest record whose key is here
  };
  struct Slot {
    uint32_t ref;  // record sequence number, low 31 bits, top bit set; 0 is empty
    uint32_t tag;  // from the hash; also gives the home slot
  };

  static uint32_t tagOf(uint64_t hash) { return uint32_t(hash) ^ uint32_t(hash >> 32); }
  static uint32_t refOf(uint64_t seq) { return uint32_t(seq & 0x7fffffff) | 0x80000000u; }
  // Records in the table are fewer than 2^31, so the low bits name one of them.
  uint64_t seqOf(uint32_t ref) const { return head_ + ((ref - uint32_t(head_)) & 0x7fffffff); }
  size_t homeOf(uint32_t tag) const { return tag & (slots_.size() - 1); }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
  Entry* slotFor(uint64_t seq) const {
    return static_cast<Entry*>(records_[(seq >> kRecordShift) - firstChunk_].get()) +
           (seq & (kRecordsPerChunk - 1));
  }
  Entry& at(uint64_t seq) { return *slotFor(seq); }
  const Entry& at(uint64_t seq) const { return *slotFor(seq); }
  // Slot index of the live record with key, or npos.
  size_t slotOfKey(std::string_view key, uint64_t hash) const;
  void insertSlot(uint32_t ref, uint32_t tag);
  void eraseSlot(size_t i);
  void rebuildIndex(size_t slotCount);
  const char* storeKey(std::string_view key);
  void releaseChunks();
  // Forgets the oldest record.
  void dropHead();
  // Gives back what the records forgotten by dropHead held.
  void afterDrop();

  std::vector<base::Pages> records_;  // chunk firstChunk_ first
  std::vector<base::Pages> spareRecords_;
  uint64_t firstChunk_ = 0;
  uint64_t head_ = 0;  // sequence number of the oldest record
  uint64_t tail_ = 0;  // sequence number of the next record
  std::vector<ByteChunk> bytes_;  // oldest first
  std::vector<ByteChunk> spareBytes_;
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t live_ = 0;
  size_t keyBytes_ = 0;  // of the records from head_ to tail_
};

}  // namespace broadcast
