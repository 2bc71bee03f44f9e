// The recycled memory of value chunks: reuse by size class, the limit on what is kept, and
// buffers shared out and released by several threads.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "codec_fixture.hpp"
#include "columnar/chunk_memory.hpp"
#include "columnar/value_table.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// Every test starts from an empty pool with the default limit, whatever ran before it in the
// process, and leaves it so.
class ChunkMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    set_chunk_memory_limit(kDefaultChunkMemoryLimit);
    trim_chunk_memory();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ChunkMemory, ReusesAReleasedBufferOfTheSameSizeClass) {
  const struct {
    const char* name;
    std::size_t first;
    std::size_t second;
    bool reused;
  } cases[] = {
      {"same size", kMiB, kMiB, true},
      // An int32 column and its offsets (one entry more) share a class.
      {"a quarter step", 512 * kKiB + 4, 600 * kKiB, true},
      {"next class up", 512 * kKiB, 640 * kKiB + 1, false},
      {"smaller class", kMiB, 512 * kKiB, false},
      {"below the pooled minimum", kPooledMinimum - 1, kPooledMinimum - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trim_chunk_memory();
    const ChunkMemoryStats before = chunk_memory_stats();
    void* first = allocate_chunk_buffer(c.first);
    std::memset(first, 0x5A, c.first);
    release_chunk_buffer(first, c.first);
    void* second = allocate_chunk_buffer(c.second);
    std::memset(second, 0xA5, c.second);  // the whole request is writable
    const ChunkMemoryStats after = chunk_memory_stats();
    EXPECT_EQ(after.reused - before.reused, c.reused ? 1u : 0u);
    if (c.reused) {
      EXPECT_EQ(second, first);
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % 64, 0u);
    release_chunk_buffer(second, c.second);
  }
}

TEST_F(ChunkMemory, NeverHandsOutABufferStillHeld) {
  auto kept = make_chunk_array<std::int32_t>(kMiB / 4);
  for (std::size_t i = 0; i < kMiB / 4; ++i) kept[i] = static_cast<std::int32_t>(i);
  {
    auto dropped = make_chunk_array<std::int32_t>(kMiB / 4);
    std::memset(dropped.get(), 0, kMiB);
  }
  auto next = make_chunk_array<std::int32_t>(kMiB / 4);
  EXPECT_NE(next.get(), kept.get());
  std::memset(next.get(), 0xFF, kMiB);
  for (std::size_t i = 0; i < kMiB / 4; ++i) ASSERT_EQ(kept[i], static_cast<std::int32_t>(i));
  EXPECT_EQ(chunk_memory_stats().retained_buffers, 0u);
}

// Within the limit buffers stay resident; beyond it, up to eight times the limit, they are kept
// lazily freed (their pages the kernel's to reclaim); beyond that they are unmapped.
TEST_F(ChunkMemory, KeepsResidentWithinTheLimitAndLazilyFreedBeyondIt) {
  set_chunk_memory_limit(2 * kMiB + kMiB / 2);
  std::vector<void*> buffers;
  for (int i = 0; i < 24; ++i) buffers.push_back(allocate_chunk_buffer(kMiB));
  for (void* buffer : buffers) {
    std::memset(buffer, 0x11, kMiB);
    release_chunk_buffer(buffer, kMiB);
  }
  ChunkMemoryStats stats = chunk_memory_stats();
  EXPECT_EQ(stats.retained_bytes, 2 * kMiB);
  EXPECT_EQ(stats.lazy_bytes, 20 * kMiB);
  EXPECT_EQ(stats.retained_buffers, 22u);
  // The newest comes out first, lazily freed or not, and is writable whatever the kernel did.
  void* again = allocate_chunk_buffer(kMiB);
  EXPECT_EQ(again, buffers[21]);
  std::memset(again, 0x22, kMiB);
  EXPECT_EQ(chunk_memory_stats().lazy_bytes, 19 * kMiB);
  release_chunk_buffer(again, kMiB);

  // A lower limit unmaps the oldest at once, lazily freed ones included; 0 keeps nothing.
  EXPECT_EQ(set_chunk_memory_limit(kMiB), 2 * kMiB + kMiB / 2);
  stats = chunk_memory_stats();
  EXPECT_EQ(stats.retained_bytes + stats.lazy_bytes, kMiB);
  EXPECT_EQ(stats.retained_buffers, 1u);
  EXPECT_EQ(allocate_chunk_buffer(kMiB), buffers[21]);
  release_chunk_buffer(buffers[21], kMiB);
  set_chunk_memory_limit(0);
  EXPECT_EQ(chunk_memory_stats().retained_buffers, 0u);
  release_chunk_buffer(allocate_chunk_buffer(kMiB), kMiB);
  EXPECT_EQ(chunk_memory_stats().retained_buffers, 0u);
}

// Tables are built in one thread and freed in whichever thread drops them last: buffers cross
// threads, and none may ever have two owners at once.
TEST_F(ChunkMemory, SharesBuffersBetweenThreadsWithoutTwoOwners) {
  set_chunk_memory_limit(8 * kMiB);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  const std::size_t sizes[] = {kPooledMinimum, 300 * kKiB, 512 * kKiB + 4, kMiB};
  // Buffers handed from one thread to the next, each with the pattern its maker wrote.
  struct Handed {
    std::uint32_t* words;
    std::size_t bytes;
    std::uint32_t pattern;
  };
  std::mutex mutex;
  std::vector<Handed> handed;
  std::atomic<int> damaged{0};
  auto check_and_release = [&](const Handed& h) {
    for (std::size_t i = 0; i < h.bytes / 4; i += 1021) {
      if (h.words[i] != h.pattern) ++damaged;
    }
    release_chunk_buffer(h.words, h.bytes);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t bytes = sizes[static_cast<std::size_t>(round + t) % std::size(sizes)];
        const auto pattern = static_cast<std::uint32_t>(t << 16 | round);
        auto* words = static_cast<std::uint32_t*>(allocate_chunk_buffer(bytes));
        for (std::size_t i = 0; i < bytes / 4; i += 1021) words[i] = pattern;
        Handed other{};
        {
          const std::lock_guard lock(mutex);
          handed.push_back({words, bytes, pattern});
          if (handed.size() > 3) {
            other = handed.front();
            handed.erase(handed.begin());
          }
        }
        if (other.words != nullptr) check_and_release(other);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Handed& h : handed) check_and_release(h);
  EXPECT_EQ(damaged.load(), 0);
  const ChunkMemoryStats stats = chunk_memory_stats();
  EXPECT_LE(stats.retained_bytes, 8 * kMiB);
  EXPECT_GT(stats.reused, 0u);
}

// The builder's columns come from the pool: a second table of the same shape maps nothing new
// once the first is dropped.
TEST_F(ChunkMemory, ValueChunksRecycleTheirColumns) {
  const TableSet tables = testing::small_tables();
  testing::Bits bits;
  bits.put(1, 7).put(2, 7);
  auto decoded = decode_uncompressed_values(testing::message_of({1001}, 2), tables, bits.octets);
  ASSERT_TRUE(decoded.ok());
  // Chunks grow from a few thousand rows, and only the columns of the larger ones are pooled:
  // 14,000 rows reach a third chunk of 16,384.
  auto build = [&] {
    ValueTableBuilder builder(std::size_t{1} << 17, true);
    for (std::int32_t message = 0; message < 7000; ++message) {
      builder.begin_message(message, 0, tables);
      builder.append(decoded.value());
    }
    return builder.finish();
  };
  build();
  const ChunkMemoryStats before = chunk_memory_stats();
  EXPECT_GT(before.retained_buffers, 0u);
  std::vector<ValueChunk> chunks = build();
  const ChunkMemoryStats after = chunk_memory_stats();
  EXPECT_EQ(after.mapped, before.mapped);
  EXPECT_EQ(after.reused - before.reused, before.retained_buffers);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].value[1], 2.0);
}

}  // namespace
}  // namespace quorvel
