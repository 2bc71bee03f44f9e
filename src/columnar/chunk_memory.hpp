// Memory for the column buffers of value chunks: recycled between reads, so that a read does not
// pay the kernel for every page of its columns again.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace quorvel {

// Why: a read fills buffers of megabytes and hands them to Arrow, which frees them when the
// table goes. Fresh pages cost a page fault and a cleared page each on first write, and
// returning them to the kernel (munmap) stalls every other thread's page faults meanwhile: a
// tenth of a read, and what kept two reading threads from running at twice the speed of one.
// So buffers of kPooledMinimum octets or more come from a process-wide pool of released
// buffers by size class; smaller ones, which the C++ allocator recycles well, come from it.
//
// The pool keeps released buffers resident up to the limit given to set_chunk_memory_limit
// (kDefaultChunkMemoryLimit at first). Beyond it, up to eight times the limit, it keeps their
// mappings but hands their pages to the kernel lazily (MADV_FREE), which reclaims them whenever
// memory runs short: a table larger than the limit, read again and again, then still takes no
// faults while memory is plentiful. Beyond that it unmaps them. The most recently released
// buffer of a size is reused first. A buffer is reused only once its owner has released it: a
// table kept alive keeps its buffers. Every function here is safe to call from several threads
// at once.

inline constexpr std::size_t kPooledMinimum = std::size_t{64} << 10;
inline constexpr std::size_t kDefaultChunkMemoryLimit = std::size_t{128} << 20;

// Uninitialised memory for at least `bytes` octets, aligned to 64 (what Arrow recommends);
// throws std::bad_alloc when none can be had. Release it with release_chunk_buffer and the same
// `bytes`.
void* allocate_chunk_buffer(std::size_t bytes);

// Gives back a buffer of `bytes` octets from allocate_chunk_buffer (nullptr is ignored). Its
// content is not kept: the next owner finds whatever was written last.
void release_chunk_buffer(void* buffer, std::size_t bytes) noexcept;

// The most octets of released buffers the pool keeps resident from now on; buffers beyond it,
// the oldest first, are unmapped now, lazily freed ones included. 0 turns recycling off.
// Returns the limit before.
std::size_t set_chunk_memory_limit(std::size_t bytes) noexcept;

// Unmaps released buffers, the oldest first, until the pool keeps at most `keep` octets,
// resident or lazily freed.
void trim_chunk_memory(std::size_t keep = 0) noexcept;

struct ChunkMemoryStats {
  std::size_t retained_bytes = 0;    // released buffers the pool keeps resident
  std::size_t lazy_bytes = 0;        // and lazily freed
  std::size_t retained_buffers = 0;  // how many, of both
  std::size_t reused = 0;            // allocations served by the pool, since the process began
  std::size_t mapped = 0;            // pooled-size allocations that mapped new memory
};

ChunkMemoryStats chunk_memory_stats() noexcept;

// The deleter of ChunkArray: hands the buffer back with its size.
struct ChunkBufferDeleter {
  std::size_t bytes = 0;
  void operator()(void* buffer) const noexcept { release_chunk_buffer(buffer, bytes); }
};

// An array in chunk memory. Only for trivial element types: nothing is constructed or destroyed.
template <typename T>
using ChunkArray = std::unique_ptr<T[], ChunkBufferDeleter>;

// `count` uninitialised elements of T in chunk memory; throws std::bad_alloc.
template <typename T>
ChunkArray<T> make_chunk_array(std::size_t count) {
  static_assert(std::is_trivial_v<T>);
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
  const std::size_t bytes = count * sizeof(T);
  return ChunkArray<T>(static_cast<T*>(allocate_chunk_buffer(bytes)), ChunkBufferDeleter{bytes});
}

}  // namespace quorvel
