#include "columnar/chunk_memory.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <vector>

// Under AddressSanitizer the pool takes its memory from the sanitizer's allocator and poisons
// what it keeps, so that a write past a buffer or into a released one is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_CHUNK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_CHUNK_ASAN 1
#endif
#endif
#ifdef QUORVEL_CHUNK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quorvel {

namespace {

constexpr std::align_val_t kAlignment{64};

// Size classes of pooled buffers: four per doubling, from kPooledMinimum (2^16) on, so a
// buffer is at most a quarter larger than asked for (and pages never written cost nothing).
// Larger than 2^40 octets is never pooled.
constexpr unsigned kMinimumLog = 16;
constexpr unsigned kMaximumLog = 40;
constexpr std::size_t kClasses = (kMaximumLog - kMinimumLog + 1) * 4;
static_assert(kPooledMinimum == std::size_t{1} << kMinimumLog);

struct SizeClass {
  std::size_t index = 0;
  std::size_t bytes = 0;
};

// The class of a request of `bytes` >= kPooledMinimum; index kClasses for none.
SizeClass size_class(std::size_t bytes) {
  const auto log = static_cast<unsigned>(std::bit_width(bytes) - 1);
  if (log > kMaximumLog) return {kClasses, bytes};
  const unsigned step_log = log - 2;
  const std::size_t steps = (bytes + (std::size_t{1} << step_log) - 1) >> step_log;  // 4 to 8
  return {(log - kMinimumLog) * 4 + (steps - 4), steps << step_log};
}

void* map_buffer(std::size_t bytes) {
#ifdef QUORVEL_CHUNK_ASAN
  return ::operator new(bytes, kAlignment);
#else
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return mapped;
#endif
}

void unmap_buffer(void* buffer, std::size_t bytes) noexcept {
#ifdef QUORVEL_CHUNK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(buffer, bytes);
  ::operator delete(buffer, kAlignment);
#else
  munmap(buffer, bytes);
#endif
}

void poison(const void* buffer, std::size_t bytes) {
#ifdef QUORVEL_CHUNK_ASAN
  ASAN_POISON_MEMORY_REGION(buffer, bytes);
#else
  (void)buffer;
  (void)bytes;
#endif
}

void unpoison(const void* buffer, std::size_t bytes) {
#ifdef QUORVEL_CHUNK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(buffer, bytes);
#else
  (void)buffer;
  (void)bytes;
#endif
}

// Gives the pages of a buffer back to the kernel lazily (MADV_FREE): it reclaims them only when
// memory runs short, and until then a write takes the page back without a fault. False when the
// kernel cannot (before Linux 4.5).
bool free_lazily(void* buffer, std::size_t bytes) {
#ifdef QUORVEL_CHUNK_ASAN
  (void)buffer;
  (void)bytes;
  return true;
#else
  return madvise(buffer, bytes, MADV_FREE) == 0;
#endif
}

struct Retained {
  void* buffer;
  std::uint64_t released;  // the order of release, to unmap the oldest first
  bool lazy;               // its pages were handed to the kernel by free_lazily
};

class ChunkPool {
 public:
  void* take(const SizeClass& size) {
    {
      const std::lock_guard lock(mutex_);
      if (size.index < kClasses && !free_[size.index].empty()) {
        // The most recently released: its pages are the likeliest to be in a cache still.
        const Retained taken = free_[size.index].back();
        free_[size.index].pop_back();
        (taken.lazy ? lazy_ : retained_) -= size.bytes;
        --buffers_;
        ++reused_;
        return taken.buffer;
      }
      ++mapped_;
    }
    return map_buffer(size.bytes);
  }

  // Keeps `buffer` resident while the pool keeps less than the limit; beyond it (a table
  // larger than the limit, read again and again) hands its pages to the kernel lazily and keeps
  // the mapping, up to kLazyFactor times the limit; unmaps it beyond that.
  void give_back(void* buffer, const SizeClass& size) noexcept {
    if (size.index < kClasses) {
      std::unique_lock lock(mutex_);
      if (retained_ + size.bytes <= limit_) {
        if (hold(buffer, size, false)) return;
      } else if (lazy_ + size.bytes <= lazy_limit()) {
        lazy_ += size.bytes;  // reserved while the pages are handed over without the lock
        lock.unlock();
        const bool freed = free_lazily(buffer, size.bytes);
        lock.lock();
        lazy_ -= size.bytes;
        if (freed && hold(buffer, size, true)) return;
      }
    }
    unmap_buffer(buffer, size.bytes);
  }

  std::size_t set_limit(std::size_t bytes) noexcept {
    std::unique_lock lock(mutex_);
    const std::size_t before = limit_;
    limit_ = bytes;
    trim_locked(limit_, lock);
    return before;
  }

  void trim(std::size_t keep) noexcept {
    std::unique_lock lock(mutex_);
    trim_locked(keep, lock);
  }

  // A child made by fork() has only the forking thread: the lock must not be held by any other
  // then, or the child's first read would wait for it forever.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }

  ChunkMemoryStats stats() noexcept {
    const std::lock_guard lock(mutex_);
    return {.retained_bytes = retained_,
            .lazy_bytes = lazy_,
            .retained_buffers = buffers_,
            .reused = reused_,
            .mapped = mapped_};
  }

 private:
  static constexpr std::size_t kLazyFactor = 8;

  std::size_t lazy_limit() const {
    return limit_ > SIZE_MAX / kLazyFactor ? SIZE_MAX : limit_ * kLazyFactor;
  }

  // Adds `buffer` to its class; false when there is no room to note it. Needs the lock.
  bool hold(void* buffer, const SizeClass& size, bool lazy) noexcept {
    try {
      free_[size.index].push_back({buffer, ++clock_, lazy});
    } catch (const std::bad_alloc&) {
      return false;
    }
    (lazy ? lazy_ : retained_) += size.bytes;
    ++buffers_;
    poison(buffer, size.bytes);
    return true;
  }

  // Unmaps the oldest buffers, resident or not, until the pool keeps at most `keep` octets of
  // both; unmapping happens with the lock released, since munmap waits for the address space.
  // Takes `lock` held and leaves it released.
  void trim_locked(std::size_t keep, std::unique_lock<std::mutex>& lock) noexcept {
    std::array<Retained, 16> dropped{};
    std::array<std::size_t, 16> sizes{};
    for (;;) {
      std::size_t count = 0;
      while (retained_ + lazy_ > keep && buffers_ != 0 && count < dropped.size()) {
        std::size_t oldest = kClasses;
        for (std::size_t i = 0; i < kClasses; ++i) {
          if (!free_[i].empty() &&
              (oldest == kClasses || free_[i].front().released < free_[oldest].front().released))
            oldest = i;
        }
        const std::size_t bytes = class_bytes(oldest);
        dropped[count] = free_[oldest].front();
        sizes[count] = bytes;
        ++count;
        free_[oldest].erase(free_[oldest].begin());
        (dropped[count - 1].lazy ? lazy_ : retained_) -= bytes;
        --buffers_;
      }
      lock.unlock();
      for (std::size_t i = 0; i < count; ++i) unmap_buffer(dropped[i].buffer, sizes[i]);
      if (count < dropped.size()) return;
      lock.lock();
    }
  }

  static std::size_t class_bytes(std::size_t index) {
    const unsigned log = kMinimumLog + static_cast<unsigned>(index / 4);
    return (4 + index % 4) << (log - 2);
  }

  std::mutex mutex_;
  std::array<std::vector<Retained>, kClasses> free_;
  std::size_t limit_ = kDefaultChunkMemoryLimit;
  std::size_t retained_ = 0;  // resident octets kept
  std::size_t lazy_ = 0;      // octets kept lazily freed, or being handed to the kernel
  std::size_t buffers_ = 0;
  std::size_t reused_ = 0;
  std::size_t mapped_ = 0;
  std::uint64_t clock_ = 0;
};

// Never destroyed: Arrow may release a table's buffers while the process exits, after static
// destructors have run.
ChunkPool& pool() {
  static ChunkPool* const instance = [] {
    auto* made = new ChunkPool();
    pthread_atfork([] { pool().lock_for_fork(); }, [] { pool().unlock_after_fork(); },
                   [] { pool().unlock_after_fork(); });
    return made;
  }();
  return *instance;
}

}  // namespace

void* allocate_chunk_buffer(std::size_t bytes) {
  if (bytes < kPooledMinimum) return ::operator new(bytes, kAlignment);
  const SizeClass size = size_class(bytes);
  void* buffer = pool().take(size);
  unpoison(buffer, bytes);
  poison(static_cast<const char*>(buffer) + bytes, size.bytes - bytes);
  return buffer;
}

void release_chunk_buffer(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  if (bytes < kPooledMinimum) {
    ::operator delete(buffer, kAlignment);
    return;
  }
  pool().give_back(buffer, size_class(bytes));
}

std::size_t set_chunk_memory_limit(std::size_t bytes) noexcept {
  return pool().set_limit(bytes);
}

void trim_chunk_memory(std::size_t keep) noexcept {
  pool().trim(keep);
}

ChunkMemoryStats chunk_memory_stats() noexcept {
  return pool().stats();
}

}  // namespace quorvel
