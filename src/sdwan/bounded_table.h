// A map of at most Cap entries, allocated once, that keeps its entries in the
// order they were last set: the oldest is evicted when a new key finds the
// table full, and expiry walks from the oldest. Nothing allocates after
// construction, so a relay can use it per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdwan {

template <class K, class V, class Hash, size_t Cap>
class boundedTable {
  static_assert(Cap > 0 && Cap < (1u << 30));

 public:
  boundedTable() : nodes_(Cap), buckets_(bucketCount, none) {
    for (size_t i = 0; i < Cap; i++) nodes_[i].chain = i + 1 < Cap ? int32_t(i + 1) : none;
    free_ = 0;
  }

  size_t size() const { return size_; }
  static constexpr size_t capacity() { return Cap; }

  const V* Find(const K& k) const {
    for (int32_t i = buckets_[bucketOf(k)]; i != none; i = nodes_[i].chain)
      if (nodes_[i].key == k) return &nodes_[i].val;
    return nullptr;
  }

  // Sets k to v and makes it the newest entry.
  void Set(const K& k, const V& v) {
    size_t b = bucketOf(k);
    for (int32_t i = buckets_[b]; i != none; i = nodes_[i].chain) {
      if (nodes_[i].key == k) {
        nodes_[i].val = v;
        unlink(i);
        append(i);
        return;
      }
    }
    if (free_ == none) erase(head_);
    int32_t i = free_;
    free_ = nodes_[i].chain;
    nodes_[i].key = k;
    nodes_[i].val = v;
    nodes_[i].chain = buckets_[b];
    buckets_[b] = i;
    append(i);
    size_++;
  }

  // Removes entries from the oldest on while expired(value) holds.
  template <class P>
  void ExpireOldest(P expired) {
    while (head_ != none && expired(nodes_[head_].val)) erase(head_);
  }

 private:
  static constexpr int32_t none = -1;
  static constexpr size_t bucketCount = [] {
    size_t n = 1;
    while (n < 2 * Cap) n <<= 1;
    return n;
  }();

  struct node {
    K key{};
    V val{};
    int32_t chain = none;  // next in bucket, or next free
    int32_t older = none;
    int32_t newer = none;
  };

  size_t bucketOf(const K& k) const { return Hash{}(k) & (bucketCount - 1); }

  void append(int32_t i) {
    nodes_[i].older = tail_;
    nodes_[i].newer = none;
    if (tail_ != none) nodes_[tail_].newer = i;
    tail_ = i;
    if (head_ == none) head_ = i;
  }

  void unlink(int32_t i) {
    node& n = nodes_[i];
    if (n.older != none) nodes_[n.older].newer = n.newer; else head_ = n.newer;
    if (n.newer != none) nodes_[n.newer].older = n.older; else tail_ = n.older;
  }

  void erase(int32_t i) {
    unlink(i);
    int32_t* link = &buckets_[bucketOf(nodes_[i].key)];
    while (*link != i) link = &nodes_[*link].chain;
    *link = nodes_[i].chain;
    nodes_[i].chain = free_;
    free_ = i;
    size_--;
  }

  std::vector<node> nodes_;
  std::vector<int32_t> buckets_;
  int32_t free_ = none;
  int32_t head_ = none;
  int32_t tail_ = none;
  size_t size_ = 0;
};

}  // namespace sdwan
