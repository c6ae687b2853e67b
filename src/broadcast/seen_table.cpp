#include "broadcast/seen_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace broadcast {

namespace {

constexpr size_t npos = static_cast<size_t>(-1);
constexpr size_t kByteChunk = 256 * 1024;
constexpr size_t kMinSlots = 16;
// Below this size a mostly empty index is left as it is.
constexpr size_t kShrinkSlots = 1024;

// The smallest power-of-two multiple of max(cur, least) that is at least need.
size_t roomFor(size_t cur, size_t least, size_t need) {
  size_t s = std::max(cur, least);
  while (s < need) s <<= 1;
  return s;
}

// Chunks that were given up are kept for reuse while they stay a small part
// of what is in use: enough that a steady stream allocates nothing, few
// enough that memory goes back after a storm.
template <class T>
void trimSpares(std::vector<T>& spares, size_t inUse) {
  size_t keep = 1 + inUse / 4;
  while (spares.size() > keep) spares.pop_back();
}

}  // namespace

size_t SeenTable::slotOfKey(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return npos;
  uint32_t tag = tagOf(hash);
  for (size_t i = homeOf(tag); slots_[i].ref != 0; i = next(i)) {
    if (slots_[i].tag != tag) continue;
    const Entry& r = at(seqOf(slots_[i].ref));
    if (r.hash == hash && r.len == key.size() &&
        (key.empty() || std::memcmp(r.key, key.data(), key.size()) == 0))
      return i;
  }
  return npos;
}

const SeenTable::TimePoint* SeenTable::Find(std::string_view key, size_t hash) const {
  size_t i = slotOfKey(key, hash);
  return i == npos ? nullptr : &at(seqOf(slots_[i].ref)).at;
}

bool SeenTable::contains(std::string_view key) const {
  return Find(key, std::hash<std::string_view>{}(key)) != nullptr;
}

void SeenTable::insertSlot(uint32_t ref, uint32_t tag) {
  size_t i = homeOf(tag);
  while (slots_[i].ref != 0) i = next(i);
  slots_[i] = Slot{ref, tag};
}

// Backward-shift deletion keeps every probe run unbroken without tombstones.
void SeenTable::eraseSlot(size_t i) {
  size_t j = i;
  for (;;) {
    j = next(j);
    if (slots_[j].ref == 0) break;
    size_t k = homeOf(slots_[j].tag);
    bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{0, 0};
}

void SeenTable::rebuildIndex(size_t slotCount) {
  std::vector<Slot>(slotCount).swap(slots_);
  for (uint64_t seq = head_; seq != tail_; seq++)
    if (const Entry& r = at(seq); r.live) insertSlot(refOf(seq), tagOf(r.hash));
}

void SeenTable::Reserve(size_t n) {
  size_t want = roomFor(0, kMinSlots, 2 * n);
  if (want > slots_.size()) rebuildIndex(want);
}

size_t SeenTable::Footprint() const {
  size_t n = (records_.size() + spareRecords_.size()) * kRecordsPerChunk * sizeof(Entry);
  for (const auto& c : bytes_) n += c.mem.size();
  for (const auto& c : spareBytes_) n += c.mem.size();
  return n + slots_.capacity() * sizeof(Slot);
}

// Appends the key to the newest byte chunk, or to a fresh one when it does not
// fit; a key longer than a chunk gets a chunk of its own size.
const char* SeenTable::storeKey(std::string_view key) {
  if (key.empty()) return nullptr;
  if (bytes_.empty() || bytes_.back().mem.size() - bytes_.back().used < key.size()) {
    if (key.size() <= kByteChunk && !spareBytes_.empty()) {
      bytes_.push_back(std::move(spareBytes_.back()));
      spareBytes_.pop_back();
      bytes_.back().used = 0;
    } else {
      bytes_.push_back(ByteChunk{base::Pages(std::max(kByteChunk, key.size())), 0, 0});
    }
  }
  ByteChunk& c = bytes_.back();
  char* p = static_cast<char*>(c.mem.get()) + c.used;
  std::memcpy(p, key.data(), key.size());
  c.used += key.size();
  c.lastSeq = tail_;
  return p;
}

void SeenTable::Record(std::string_view key, size_t hash, TimePoint t) {
  if (size_t i = slotOfKey(key, hash); i != npos) {
    at(seqOf(slots_[i].ref)).live = false;
    eraseSlot(i);
    live_--;
  }
  if (2 * (live_ + 1) > slots_.size())
    rebuildIndex(roomFor(slots_.size(), kMinSlots, 2 * (live_ + 1)));
  if ((tail_ >> kRecordShift) - firstChunk_ == records_.size()) {
    if (spareRecords_.empty()) {
      records_.emplace_back(kRecordsPerChunk * sizeof(Entry));
    } else {
      records_.push_back(std::move(spareRecords_.back()));
      spareRecords_.pop_back();
    }
  }
  new (slotFor(tail_)) Entry{t, hash, storeKey(key), uint32_t(key.size()), true};
  keyBytes_ += key.size();
  insertSlot(refOf(tail_), tagOf(hash));
  tail_++;
  live_++;
}

// Gives up the chunks that hold no record any more.
void SeenTable::releaseChunks() {
  while (firstChunk_ < (head_ >> kRecordShift)) {
    spareRecords_.push_back(std::move(records_.front()));
    records_.erase(records_.begin());
    firstChunk_++;
  }
  while (!bytes_.empty() && bytes_.front().lastSeq < head_) {
    if (bytes_.front().mem.size() == kByteChunk) spareBytes_.push_back(std::move(bytes_.front()));
    bytes_.erase(bytes_.begin());
  }
  trimSpares(spareRecords_, records_.size());
  trimSpares(spareBytes_, bytes_.size());
}

void SeenTable::dropHead() {
  const Entry& r = at(head_);
  if (r.live) {
    uint32_t ref = refOf(head_);
    size_t i = homeOf(tagOf(r.hash));
    while (slots_[i].ref != ref) i = next(i);
    eraseSlot(i);
    live_--;
  }
  keyBytes_ -= r.len;
  head_++;
}

void SeenTable::ExpireThrough(TimePoint cutoff) {
  uint64_t before = head_;
  while (head_ != tail_ && at(head_).at <= cutoff) dropHead();
  if (head_ != before) afterDrop();
}

void SeenTable::MakeRoom(size_t keyLen, size_t maxRecords, size_t maxBytes) {
  uint64_t before = head_;
  while (head_ != tail_ && (tail_ - head_ + 1 > maxRecords || keyBytes_ + keyLen > maxBytes))
    dropHead();
  if (head_ != before) afterDrop();
}

void SeenTable::afterDrop() {
  releaseChunks();
  // Give the index back after a storm, once it is mostly empty.
  if (slots_.size() > kShrinkSlots && 8 * live_ < slots_.size())
    rebuildIndex(roomFor(0, kMinSlots, 2 * (live_ + 1)));
}

}  // namespace broadcast
