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

namespace broadcast {

template <class K, class V, class Hash, size_t Cap>
class BoundedTable {
  static_assert(Cap > 0 && Cap < (1u << 30));
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "entries live in zero-filled storage");

 public:
  // One zero-filled block, nodes then buckets: large enough that allocators
  // map it afresh, so its pages stay untouched until used.
  BoundedTable() : mem_(std::calloc(1, Cap * sizeof(Node) + kBucketCount * sizeof(Link))) {
    if (!mem_) throw std::bad_alloc();
    nodes_ = static_cast<Node*>(mem_.get());
    buckets_ = reinterpret_cast<Link*>(nodes_ + Cap);
  }

  size_t size() const { return size_; }
  static constexpr size_t capacity() { return Cap; }

  const V* Find(const K& k) const {
    for (Link i = buckets_[bucketOf(k)]; i != kNone; i = at(i).chain)
      if (at(i).key == k) return &at(i).val;
    return nullptr;
  }

  // Sets k to v and makes it the newest entry.
  void Set(const K& k, const V& v) {
    size_t b = bucketOf(k);
    for (Link i = buckets_[b]; i != kNone; i = at(i).chain) {
      if (at(i).key == k) {
        at(i).val = v;
        unlink(i);
        append(i);
        return;
      }
    }
    Link i = take();
    Node& n = at(i);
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
    while (head_ != kNone && expired(at(head_).val)) erase(head_);
  }

 private:
  // A node's index plus one; none is 0, so zero-filled storage is all empty.
  using Link = uint32_t;
  static constexpr Link kNone = 0;
  static constexpr size_t kBucketCount = [] {
    size_t n = 1;
    while (n < 2 * Cap) n <<= 1;
    return n;
  }();

  struct Node {
    K key;
    V val;
    Link chain;  // next in bucket, or next free
    Link older;
    Link newer;
  };

  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };

  Node& at(Link i) { return nodes_[i - 1]; }
  const Node& at(Link i) const { return nodes_[i - 1]; }
  size_t bucketOf(const K& k) const { return Hash{}(k) & (kBucketCount - 1); }

  // A free node: a released one first, then one never used, else the oldest.
  Link take() {
    if (free_ == kNone && used_ < Cap) return static_cast<Link>(++used_);
    if (free_ == kNone) erase(head_);
    Link i = free_;
    free_ = at(i).chain;
    return i;
  }

  void append(Link i) {
    at(i).older = tail_;
    at(i).newer = kNone;
    if (tail_ != kNone) at(tail_).newer = i;
    tail_ = i;
    if (head_ == kNone) head_ = i;
  }

  void unlink(Link i) {
    Node& n = at(i);
    if (n.older != kNone) at(n.older).newer = n.newer; else head_ = n.newer;
    if (n.newer != kNone) at(n.newer).older = n.older; else tail_ = n.older;
  }

  void erase(Link i) {
    unlink(i);
    Link* l = &buckets_[bucketOf(at(i).key)];
    while (*l != i) l = &at(*l).chain;
    *l = at(i).chain;
    at(i).chain = free_;
    free_ = i;
    size_--;
  }

  std::unique_ptr<void, FreeDeleter> mem_;
  Node* nodes_;
  Link* buckets_;
  size_t used_ = 0;  // nodes handed out at least once
  Link free_ = kNone;
  Link head_ = kNone;
  Link tail_ = kNone;
  size_t size_ = 0;
};

}  // namespace broadcast
