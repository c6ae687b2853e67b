#include "broadcast/bounded_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Every key in one bucket chain or a few: collisions are where unlinking goes wrong.
struct WeakHash {
  size_t operator()(uint32_t k) const { return k % 3; }
};

// The same operations on a plain list, oldest first.
struct Model {
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  size_t cap;

  const uint32_t* Find(uint32_t k) const {
    for (const auto& e : entries)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  void Set(uint32_t k, uint32_t v) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == k; });
    if (it != entries.end()) entries.erase(it);
    else if (entries.size() == cap) entries.erase(entries.begin());
    entries.emplace_back(k, v);
  }
  void ExpireBelow(uint32_t v) {
    while (!entries.empty() && entries.front().second < v) entries.erase(entries.begin());
  }
};

TEST(BoundedTableTest, MatchesAListUnderRandomOperations) {
  constexpr size_t kCap = 8;
  broadcast::BoundedTable<uint32_t, uint32_t, WeakHash, kCap> table;
  Model ref{{}, kCap};
  std::mt19937 rng(7);
  uint32_t clock = 0;
  for (int step = 0; step < 20000; step++) {
    SCOPED_TRACE(step);
    uint32_t k = rng() % 20;
    switch (rng() % 4) {
      case 0:
      case 1:
        table.Set(k, ++clock);
        ref.Set(k, clock);
        break;
      case 2: {
        // Values only grow, so the oldest entries expire first, as the relay's times do.
        uint32_t cutoff = clock > 6 ? clock - 6 : 0;
        table.ExpireOldest([&](uint32_t v) { return v < cutoff; });
        ref.ExpireBelow(cutoff);
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(table.size(), ref.entries.size());
    for (uint32_t q = 0; q < 20; q++) {
      const uint32_t* got = table.Find(q);
      const uint32_t* want = ref.Find(q);
      ASSERT_EQ(got == nullptr, want == nullptr) << "key " << q;
      if (got) {
        ASSERT_EQ(*got, *want) << "key " << q;
      }
    }
  }
}

TEST(BoundedTableTest, EvictsTheLeastRecentlySetWhenFull) {
  broadcast::BoundedTable<uint32_t, uint32_t, WeakHash, 3> table;
  table.Set(1, 10);
  table.Set(2, 20);
  table.Set(3, 30);
  table.Set(1, 11);  // 1 becomes the newest, so 2 is now the oldest
  table.Set(4, 40);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.Find(2), nullptr);
  ASSERT_NE(table.Find(1), nullptr);
  EXPECT_EQ(*table.Find(1), 11u);
  EXPECT_NE(table.Find(3), nullptr);
  EXPECT_NE(table.Find(4), nullptr);
}

}  // namespace
