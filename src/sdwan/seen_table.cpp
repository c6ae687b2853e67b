/*
 * Keeps the time each key was last recorded. entries_ holds the records in the order they were
 * made, each addressed by a sequence number counted from head_. slots_ is a linear-probing index,
 * a power of two in size, that stores sequence + 1, with 0 meaning empty. Recording a key again
 * marks its old entry dead and appends a new one. ExpireThrough pops from the front while the time
 * is at or before the cutoff, so records are expected in time order.
 */
#include "sdwan/seen_table.h"

#include <functional>

namespace sdwan {

namespace {
constexpr size_t npos = static_cast<size_t>(-1);
}

void seenTable::Reserve(size_t n) {
  // Picks the smallest power of two that is at least 16 and at least 2n. For example, n = 100
  // steps 16, 32, 64, 128, 256 and stops at 256. Reserve never shrinks the index.
  size_t want = 16;
  while (want < 2 * n) want <<= 1;
  if (want > slots_.size()) rebuild(want);
}

const seenTable::time_point* seenTable::Find(std::string_view key, size_t hash) const {
  if (slots_.empty()) return nullptr;
  // Probing stops at the first empty slot. Masking by size - 1 wraps the index because the size is
  // a power of two.
  for (size_t i = homeOf(hash); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
    const entry& e = at(slots_[i] - 1);
    if (e.hash == hash && e.key == key) return &e.at;
  }
  return nullptr;
}

bool seenTable::contains(std::string_view key) const {
  return Find(key, std::hash<std::string_view>{}(key)) != nullptr;
}

// Finds the slot that indexes a given sequence, or npos when none does.
size_t seenTable::slotOf(uint64_t seq, size_t hash) const {
  for (size_t i = homeOf(hash); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1))
    if (slots_[i] == seq + 1) return i;
  return npos;
}

// Backward-shift deletion keeps every probe run unbroken without tombstones.
void seenTable::eraseSlot(size_t i) {
  size_t mask = slots_.size() - 1;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    if (slots_[j] == 0) break;
    size_t k = homeOf(at(slots_[j] - 1).hash);
    // Moves the entry at j back into hole i only when its home k is not cyclically in (i, j]. For
    // example, with 8 slots, i = 7 and j = 1, home k = 0 lies in that wrapped range, so the entry
    // stays.
    bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
}

// Rebuilds the index from scratch at the given power-of-two size, indexing only live entries; dead
// ones get no slot.
void seenTable::rebuild(size_t slots) {
  slots_.assign(slots, 0);
  for (size_t n = 0; n < entries_.size(); n++) {
    const entry& e = entries_[n];
    if (!e.live) continue;
    size_t i = homeOf(e.hash);
    while (slots_[i] != 0) i = (i + 1) & (slots - 1);
    slots_[i] = head_ + n + 1;
  }
}

void seenTable::Record(std::string_view key, size_t hash, time_point t) {
  if (!slots_.empty()) {
    for (size_t i = homeOf(hash); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      uint64_t seq = slots_[i] - 1;
      const entry& e = at(seq);
      if (e.hash == hash && e.key == key) {
        // The old entry is marked dead rather than removed, so entries_ stays in record order and
        // the new time goes at the back.
        entries_[seq - head_].live = false;
        eraseSlot(i);
        live_--;
        break;
      }
    }
  }
  // Grows when the count after this insert would pass half the slots. For example, 8 live entries
  // in 16 slots give 18 > 16, so the index rebuilds at 32. The first record builds 16 slots.
  if (2 * (live_ + 1) > slots_.size()) rebuild(slots_.empty() ? 16 : 2 * slots_.size());
  uint64_t seq = head_ + entries_.size();
  entries_.push_back(entry{t, hash, true, std::string(key)});
  size_t i = homeOf(hash);
  while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = seq + 1;
  live_++;
}

void seenTable::ExpireThrough(time_point cutoff) {
  while (!entries_.empty() && entries_.front().at <= cutoff) {
    const entry& e = entries_.front();
    // A dead entry lost its slot when it was replaced, so only a live one needs unindexing.
    if (e.live) {
      eraseSlot(slotOf(head_, e.hash));
      live_--;
    }
    entries_.pop_front();
    head_++;
  }
  // Give memory back after a storm: shrink the index once it is mostly empty.
  if (slots_.size() > 1024 && 8 * live_ < slots_.size()) rebuild(slots_.size() / 2);
  if (entries_.empty()) entries_.shrink_to_fit();
}

}  // namespace sdwan
