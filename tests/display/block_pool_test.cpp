// The compositor's picture-block pool: what a take reuses, and the bound on what it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dispmanx/block_pool.h"

namespace {

using vt::dispmanx::BlockPool;

constexpr size_t kWord = sizeof(uint32_t);

std::vector<uint32_t> block_of(size_t words, uint32_t fill) { return std::vector<uint32_t>(words, fill); }

// A take reuses the kept block that fits best, within twice the words asked, and never one too
// small; the words of a reused block are as its last user left them.
TEST(DispmanxBlockPool, TakeReusesTheBestFittingBlock) {
  struct Case {
    const char* name;
    std::vector<size_t> kept;  // capacities given back, in this order
    size_t words;              // asked for
    int reused;                // index into kept, -1: a new block
  };
  const Case cases[] = {
      {"same size", {1000}, 1000, 0},
      {"smaller, within twice", {1000}, 600, 0},
      {"less than half: a new one", {1000}, 499, -1},
      {"bigger: a new one", {1000}, 1001, -1},
      {"the closest of several", {4000, 1200, 1000, 3000}, 900, 2},
      {"the closest that is big enough", {800, 1500, 1100}, 1000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool(size_t(1) << 30, 16);
    std::vector<const uint32_t*> where;
    for (size_t i = 0; i < c.kept.size(); ++i) {
      std::vector<uint32_t> b = block_of(c.kept[i], uint32_t(i + 1));
      where.push_back(b.data());
      pool.give(std::move(b));
    }
    const std::vector<uint32_t> got = pool.take(c.words);
    ASSERT_EQ(got.size(), c.words);
    if (c.reused < 0) {
      for (const uint32_t* w : where) EXPECT_NE(got.data(), w);
      EXPECT_EQ(got.front(), 0u) << "a new block is zeroed";
      EXPECT_EQ(pool.kept_blocks(), c.kept.size());
    } else {
      EXPECT_EQ(got.data(), where[size_t(c.reused)]);
      EXPECT_EQ(got.front(), uint32_t(c.reused + 1)) << "a reused block is not cleared";
      EXPECT_EQ(pool.kept_blocks(), c.kept.size() - 1);
    }
  }
}

// However many blocks of changing sizes come back, the pool keeps no more than its bound, freeing
// the oldest first; a lower bound frees at once.
TEST(DispmanxBlockPool, KeepsNoMoreThanItsBound) {
  struct Case {
    const char* name;
    size_t max_bytes, max_blocks;
  };
  const Case cases[] = {
      {"bytes bind", 10000 * kWord, 100},
      {"blocks bind", size_t(1) << 30, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool(c.max_bytes, c.max_blocks);
    const uint32_t* newest = nullptr;
    for (size_t words = 1000; words <= 5000; words += 250) {  // a show that changes sizes
      std::vector<uint32_t> b = block_of(words, 7);
      newest = b.data();
      pool.give(std::move(b));
      EXPECT_LE(pool.kept_bytes(), c.max_bytes);
      EXPECT_LE(pool.kept_blocks(), c.max_blocks);
    }
    EXPECT_EQ(pool.take(5000).data(), newest) << "the newest block is kept";
    EXPECT_NE(pool.take(1000).front(), 7u) << "the oldest is freed";
  }

  BlockPool pool(10000 * kWord, 8);
  pool.give(block_of(10001, 1));
  EXPECT_EQ(pool.kept_blocks(), 0u) << "a block bigger than the bound";
  pool.give(block_of(4000, 1));
  pool.give(block_of(4000, 2));
  pool.set_max_bytes(5000 * kWord);
  EXPECT_EQ(pool.kept_blocks(), 1u);
  EXPECT_EQ(pool.take(4000).front(), 2u) << "a lower bound frees the oldest";
}

}  // namespace
