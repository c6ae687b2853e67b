// A map of at most Cap entries, allocated once, that keeps its entries in the
// order they were last set: the oldest is evicted when a new key finds the
// table full, and expiry walks from the oldest. Nothing allocates after
// construction, so a relay can use it per datagram.
//
// The storage is zero-filled on allocation and a link of 0 means "none", so
// nothing is written up front: a page of the table becomes resident only once
// entries reach it, and a quiet LAN costs a router a few pages, not the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace sdwan {

template <class K, class V, class Hash, size_t Cap>
class boundedTable {
  static_assert(Cap > 0 && Cap < (1u << 30));
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "entries live in zero-filled storage");

 public:
  // One zero-filled block, nodes then buckets: large enough that allocators
  // map it afresh, so its pages stay untouched until used.
  boundedTable() : mem_(std::calloc(1, Cap * sizeof(node) + bucketCount * sizeof(link))) {
    if (!mem_) throw std::bad_alloc();
    nodes_ = static_cast<node*>(mem_.get());
    buckets_ = reinterpret_cast<link*>(nodes_ + Cap);
  }

  size_t size() const { return size_; }
  static constexpr size_t capacity() { return Cap; }

  const V* Find(const K& k) const {
    for (link i = buckets_[bucketOf(k)]; i != none; i = at(i).chain)
      if (at(i).key == k) return &at(i).val;
    return nullptr;
  }

  // Sets k to v and makes it the newest entry.
  void Set(const K& k, const V& v) {
    size_t b = bucketOf(k);
    for (link i = buckets_[b]; i != none; i = at(i).chain) {
      if (at(i).key == k) {
        at(i).val = v;
        unlink(i);
        append(i);
        return;
      }
    }
    link i = take();
    node& n = at(i);
    n.key = k;
    n.val = v;
    n.chain = buckets_[b];
    buckets_[b] = i;
    append(i);
    size_++;
  }

  // Removes entries from the oldest on while expired(value) holds.
  template <class P>
  void ExpireOldest(P expired) {
    while (head_ != none && expired(at(head_).val)) erase(head_);
  }

 private:
  // A node's index plus one; none is 0, so zero-filled storage is all empty.
  using link = uint32_t;
  static constexpr link none = 0;
  static constexpr size_t bucketCount = [] {
    size_t n = 1;
    while (n < 2 * Cap) n <<= 1;
    return n;
  }();

  struct node {
    K key;
    V val;
    link chain;  // next in bucket, or next free
    link older;
    link newer;
  };

  struct freeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  node& at(link i) { return nodes_[i - 1]; }
  const node& at(link i) const { return nodes_[i - 1]; }
  size_t bucketOf(const K& k) const { return Hash{}(k) & (bucketCount - 1); }

  // A free node: a released one first, then one never used, else the oldest.
  link take() {
    if (free_ == none && used_ < Cap) return static_cast<link>(++used_);
    if (free_ == none) erase(head_);
    link i = free_;
    free_ = at(i).chain;
    return i;
  }

  void append(link i) {
    at(i).older = tail_;
    at(i).newer = none;
    if (tail_ != none) at(tail_).newer = i;
    tail_ = i;
    if (head_ == none) head_ = i;
  }

  void unlink(link i) {
    node& n = at(i);
    if (n.older != none) at(n.older).newer = n.newer; else head_ = n.newer;
    if (n.newer != none) at(n.newer).older = n.older; else tail_ = n.older;
  }

  void erase(link i) {
    unlink(i);
    link* l = &buckets_[bucketOf(at(i).key)];
    while (*l != i) l = &at(*l).chain;
    *l = at(i).chain;
    at(i).chain = free_;
    free_ = i;
    size_--;
  }

  std::unique_ptr<void, freeDeleter> mem_;
  node* nodes_;
  link* buckets_;
  size_t used_ = 0;  // nodes handed out at least once
  link free_ = none;
  link head_ = none;
  link tail_ = none;
  size_t size_ = 0;
};

}  // namespace sdwan
