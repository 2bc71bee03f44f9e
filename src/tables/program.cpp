#include "tables/program.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/fxy.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "tables/expand.hpp"

namespace quorvel {

BufrError invalid_descriptor(std::uint32_t code) {
  std::string text = "invalid descriptor ";
  append_code(text, code);
  return BufrError::parse(std::move(text));
}

Result<ReplicationExtent> replication_extent(std::uint32_t code, std::size_t i, std::size_t end) {
  const Fxy fxy = split_code(code);
  const std::size_t count = fxy.x;
  if (count == 0 || i + count >= end) return BufrError::unsupported_replication(code);
  if (fxy.y != 0) return ReplicationExtent{i + 1, i + 1 + count};
  if (i + count + 1 >= end) return BufrError::incomplete_delayed_replication(code);
  return ReplicationExtent{i + 2, i + 2 + count};
}

namespace {

// Codes the lists of overhanging sequences of one program may hold in all.
constexpr std::size_t kMaxSplicedCodes = std::size_t{1} << 20;

class Compiler {
 public:
  explicit Compiler(const TableSet& tables) : tables_(tables) {}

  // Compiles block 0 from `descriptors`, stopping at the first descriptor of the list itself
  // (outside any replication) at index `list_limit` or later; returns that index, or the size
  // of the list when block 0 holds all of it.
  std::size_t compile(std::span<const std::uint32_t> descriptors, std::size_t list_limit) {
    program_.blocks.push_back({});
    list_limit_ = list_limit;
    list_stop_ = descriptors.size();
    compile_block({0, descriptors, 0, descriptors.size()});
    list_limit_ = SIZE_MAX;
    // Sequences are compiled one after another rather than inside each other, so a deep Table
    // D costs no stack here; the walks bound their own nesting when they run.
    for (std::size_t next = 0; next < pending_.size(); ++next) compile_block(pending_[next]);
    return list_stop_;
  }

  DescriptorProgram take() { return std::move(program_); }

 private:
  // Descriptors [begin, end) of a list that become one block.
  struct PendingBlock {
    std::uint32_t block = 0;
    std::span<const std::uint32_t> descriptors;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  // Takes `pending` by value: compiling it adds to pending_.
  void compile_block(PendingBlock pending) {
    const auto begin = static_cast<std::uint32_t>(program_.instructions.size());
    compile_range(pending.descriptors, pending.begin, pending.end, 0);
    program_.blocks[pending.block] = {begin,
                                      static_cast<std::uint32_t>(program_.instructions.size())};
  }

  Instruction& emit(std::uint32_t code, Op op) {
    const Fxy fxy = split_code(code);
    Instruction& added = program_.instructions.emplace_back();
    added.op = op;
    added.f = fxy.f;
    added.x = fxy.x;
    added.y = fxy.y;
    added.code = code;
    added.end = static_cast<std::uint32_t>(program_.instructions.size());
    return added;
  }

  void emit_fail(std::uint32_t code, BufrError error) {
    emit(code, Op::Fail).block = static_cast<std::uint32_t>(program_.errors.size());
    program_.errors.push_back(std::move(error));
  }

  std::uint32_t sequence_block(const SequenceDefinition& sequence) {
    const auto [found, added] = sequence_blocks_.try_emplace(
        sequence.code, static_cast<std::uint32_t>(program_.blocks.size()));
    if (added) {
      program_.blocks.push_back({});
      pending_.push_back({found->second, sequence.members, 0, sequence.members.size()});
    }
    return found->second;
  }

  // The block of descriptors [begin, end) of `descriptors` read as a list of their own, made
  // once per place in a list however often the compiler passes there.
  std::uint32_t list_block(std::span<const std::uint32_t> descriptors, std::size_t begin,
                           std::size_t end) {
    const auto [found, added] = list_blocks_.try_emplace(
        descriptors.data() + begin, static_cast<std::uint32_t>(program_.blocks.size()));
    if (added) {
      program_.blocks.push_back({});
      pending_.push_back({found->second, descriptors, begin, end});
    }
    return found->second;
  }

  // Compiles descriptors [begin, end) of one list as the walks read them at `nesting`
  // replication levels inside the list. A descriptor that always fails ends the range: nothing
  // after it can be reached.
  void compile_range(std::span<const std::uint32_t> descriptors, std::size_t begin, std::size_t end,
                     unsigned nesting) {
    std::vector<std::uint32_t> level;
    std::size_t i = begin;
    while (i < end) {
      if (nesting == 0 && i >= list_limit_) {
        list_stop_ = i;
        break;
      }
      const std::uint32_t code = descriptors[i];
      const Fxy fxy = split_code(code);
      level.push_back(static_cast<std::uint32_t>(program_.instructions.size()));
      switch (fxy.f) {
        case 0:
          emit(code, Op::Element).entry = find_element_entry(tables_, code);
          ++i;
          break;
        case 1: {
          auto extent = replication_extent(code, i, end);
          if (!extent) {
            emit_fail(code, std::move(extent).error());
            return finish_level(level);
          }
          const auto [body, body_end] = extent.value();
          const bool delayed = fxy.y == 0;
          const auto at = static_cast<std::uint32_t>(program_.instructions.size());
          emit(code, delayed ? Op::DelayedReplication : Op::Replication);
          if (delayed) {
            const std::uint32_t factor = descriptors[body - 1];
            // Expansion reads a delayed replication as the list of its factor and its body
            // (the walks refuse a factor that is no element). A factor that is neither an
            // element nor an operator reads differently there: a sequence expands, a
            // replication takes in the body's first descriptors, F of 4 or more fails. So that
            // list gets a block of its own.
            const Fxy parts = split_code(factor);
            const std::uint32_t list =
                parts.f == 0 || parts.f == 2 ? 0 : list_block(descriptors, body - 1, body_end);
            Instruction& added = emit(factor, Op::Factor);
            added.entry = find_element_entry(tables_, factor);
            added.block = list;
          }
          program_.instructions[at].body = static_cast<std::uint32_t>(program_.instructions.size());
          // A body nested this deep within one list fails on entry whatever depth the list
          // starts at, so what it holds never matters.
          if (nesting + 1 <= kMaxNestingDepth)
            compile_range(descriptors, body, body_end, nesting + 1);
          program_.instructions[at].end = static_cast<std::uint32_t>(program_.instructions.size());
          i = body_end;
          break;
        }
        case 2:
          emit(code, Op::Operator);
          ++i;
          break;
        case 3: {
          const SequenceDefinition* sequence = find_sequence(tables_, code);
          if (sequence == nullptr) {
            emit_fail(code, BufrError::missing_sequence(code));
            return finish_level(level);
          }
          if (sequence_overhangs(*sequence, 0)) {
            // A Table D descriptor stands for its members, read in its place (FM 94 Table D),
            // so a replication at the end of them takes its body from the descriptors after
            // the sequence: NCEP's tables define "101000 031002" as a sequence that replicates
            // whatever follows it. The members and the rest of the range are read as one list.
            level.pop_back();  // no instruction of its own
            finish_level(level);
            return compile_spliced(*sequence, descriptors, i + 1, end, nesting);
          }
          const std::uint32_t block = sequence_block(*sequence);
          emit(code, Op::Sequence).block = block;
          ++i;
          break;
        }
        default:
          emit_fail(code, invalid_descriptor(code));
          return finish_level(level);
      }
    }
    finish_level(level);
  }

  // Whether the replications of `list` (read as the walks read it, sequences that overhang
  // taken in place) run past its end, `depth` sequences inside the list that started the
  // question.
  bool overhangs(std::span<const std::uint32_t> list, unsigned depth) {
    if (depth > kMaxNestingDepth) return false;
    std::size_t i = 0;
    while (i < list.size()) {
      const std::uint32_t code = list[i];
      const Fxy fxy = split_code(code);
      if (fxy.f == 1) {
        if (fxy.x == 0) return false;  // fails whatever follows
        const auto extent = replication_extent(code, i, list.size());
        if (!extent) return true;
        i = extent.value().end;
      } else if (fxy.f == 3) {
        const SequenceDefinition* sequence = find_sequence(tables_, code);
        if (sequence != nullptr && sequence_overhangs(*sequence, depth + 1)) {
          std::vector<std::uint32_t> rest(sequence->members);
          rest.insert(rest.end(), list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end());
          return overhangs(rest, depth + 1);
        }
        ++i;
      } else {
        ++i;
      }
    }
    return false;
  }

  bool sequence_overhangs(const SequenceDefinition& sequence, unsigned depth) {
    // Provisional until known, so that a sequence that contains itself ends the question.
    const auto [found, added] = overhanging_.try_emplace(sequence.code, false);
    if (!added) return found->second;
    const bool result = overhangs(sequence.members, depth);
    overhanging_[sequence.code] = result;
    return result;
  }

  // Compiles the members of `sequence` followed by descriptors [rest, end) of `descriptors`
  // into the current block, as one list.
  void compile_spliced(const SequenceDefinition& sequence,
                       std::span<const std::uint32_t> descriptors, std::size_t rest,
                       std::size_t end, unsigned nesting) {
    const std::size_t size = sequence.members.size() + (end - rest);
    if (spliced_codes_ + size > kMaxSplicedCodes || splice_depth_ >= kMaxNestingDepth) {
      return emit_fail(sequence.code, BufrError::unsupported_replication(sequence.code));
    }
    spliced_codes_ += size;
    std::vector<std::uint32_t>& list = spliced_.emplace_back(sequence.members);
    list.insert(list.end(), descriptors.begin() + static_cast<std::ptrdiff_t>(rest),
                descriptors.begin() + static_cast<std::ptrdiff_t>(end));
    // The list limit counts descriptors of the message's own list, which this one is not.
    const std::size_t limit = list_limit_;
    list_limit_ = SIZE_MAX;
    ++splice_depth_;
    compile_range(list, 0, list.size(), nesting);
    --splice_depth_;
    list_limit_ = limit;
  }

  // Counts the runs of plain numeric elements among the instructions of one level.
  void finish_level(const std::vector<std::uint32_t>& level) {
    std::uint32_t run = 0;
    std::uint64_t bits = 0;
    for (auto k = level.rbegin(); k != level.rend(); ++k) {
      Instruction& instruction = program_.instructions[*k];
      const ElementDefinition* definition = instruction.entry.definition;
      const bool plain = instruction.op == Op::Element && definition != nullptr &&
                         !definition->character && definition->width <= 64 &&
                         ElementIndex::covers(instruction.code);
      run = plain ? run + 1 : 0;
      bits = plain ? bits + definition->width : 0;
      instruction.plain_run = run;
      instruction.run_bits = bits;
      if (plain) {
        const std::uint16_t width = definition->width;
        instruction.can_be_missing = can_be_missing(instruction.code, width);
        instruction.missing_raw = all_ones(width);
        instruction.scale_factor = definition->scale == 0 ? 1.0 : power_of_ten(definition->scale);
      }
    }
  }

  const TableSet& tables_;
  DescriptorProgram program_;
  std::unordered_map<std::uint32_t, std::uint32_t> sequence_blocks_;
  std::unordered_map<const std::uint32_t*, std::uint32_t> list_blocks_;
  std::vector<PendingBlock> pending_;
  // Lists made of a sequence that overhangs and what follows it, kept while pending blocks
  // refer to them; the codes they hold in all, and how many are being compiled inside each
  // other, both bounded so that tables built to multiply them cost a bounded compile.
  std::deque<std::vector<std::uint32_t>> spliced_;
  std::size_t spliced_codes_ = 0;
  unsigned splice_depth_ = 0;
  std::unordered_map<std::uint32_t, bool> overhanging_;
  std::size_t list_limit_ = SIZE_MAX;
  std::size_t list_stop_ = 0;
};

std::uint64_t hash_codes(std::span<const std::uint32_t> codes) {
  // FNV-1a over the codes, a word at a time.
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint32_t code : codes) {
    hash ^= code;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

struct CachedProgram {
  std::vector<std::uint32_t> descriptors;
  std::shared_ptr<const DescriptorProgram> program;
};

// Tells caches apart for the memos of the threads, so that a cache made where a freed one was
// is never taken for it.
std::atomic<std::uint64_t> next_cache_serial{1};

struct ProgramCache {
  const std::uint64_t serial = next_cache_serial.fetch_add(1, std::memory_order_relaxed);
  // Counts the clears, which the memos compare against.
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::vector<CachedProgram>> by_hash;
  // Hashes in the order their programs came in, one per program, for eviction.
  std::deque<std::pair<std::uint64_t, const DescriptorProgram*>> order;
  std::size_t instructions = 0;

  std::shared_ptr<const DescriptorProgram> find(std::uint64_t hash,
                                                std::span<const std::uint32_t> descriptors) {
    const auto bucket = by_hash.find(hash);
    if (bucket == by_hash.end()) return nullptr;
    for (const CachedProgram& cached : bucket->second) {
      if (std::equal(cached.descriptors.begin(), cached.descriptors.end(), descriptors.begin(),
                     descriptors.end()))
        return cached.program;
    }
    return nullptr;
  }

  void evict_oldest() {
    const std::uint64_t hash = order.front().first;
    const DescriptorProgram* const program = order.front().second;
    order.pop_front();
    auto& bucket = by_hash[hash];
    const auto found = std::find_if(bucket.begin(), bucket.end(), [&](const CachedProgram& c) {
      return c.program.get() == program;
    });
    instructions -= found->program->instructions.size();
    bucket.erase(found);
    if (bucket.empty()) by_hash.erase(hash);
  }

  void clear() {
    generation.fetch_add(1, std::memory_order_release);
    by_hash.clear();
    order.clear();
    instructions = 0;
  }
};

namespace {

// The programs a thread asked for last, so that a stream of messages of one template (or of a
// few, interleaved) finds its program without the cache's lock, its hashing or its map: two
// threads decoding at once would otherwise meet on the lock for every message.
struct ProgramMemo {
  struct Entry {
    std::uint64_t cache = 0;  // ProgramCache::serial; 0 for an empty entry
    std::uint64_t generation = 0;
    std::vector<std::uint32_t> descriptors;
    std::shared_ptr<const DescriptorProgram> program;
  };
  static constexpr std::size_t kEntries = 4;
  std::array<Entry, kEntries> entries;
  std::size_t next = 0;  // the entry to replace, round robin

  std::shared_ptr<const DescriptorProgram> find(const ProgramCache& cache,
                                                std::span<const std::uint32_t> descriptors) const {
    const std::uint64_t generation = cache.generation.load(std::memory_order_acquire);
    for (const Entry& entry : entries) {
      if (entry.cache == cache.serial && entry.generation == generation &&
          std::ranges::equal(entry.descriptors, descriptors))
        return entry.program;
    }
    return nullptr;
  }

  void remember(const ProgramCache& cache, std::uint64_t generation,
                std::span<const std::uint32_t> descriptors,
                const std::shared_ptr<const DescriptorProgram>& program) {
    Entry& entry = entries[next];
    next = (next + 1) % kEntries;
    entry.cache = cache.serial;
    entry.generation = generation;
    entry.descriptors.assign(descriptors.begin(), descriptors.end());
    entry.program = program;
  }
};

thread_local ProgramMemo memo;

}  // namespace

std::shared_ptr<ProgramCache> new_program_cache() {
  return std::make_shared<ProgramCache>();
}

void forget_programs(TableSet& tables) {
  if (!tables.programs) return;
  const std::lock_guard lock(tables.programs->mutex);
  tables.programs->clear();
}

DescriptorProgram compile_program(const TableSet& tables,
                                  std::span<const std::uint32_t> descriptors) {
  Compiler compiler(tables);
  (void)compiler.compile(descriptors, SIZE_MAX);
  return compiler.take();
}

DescriptorProgram compile_program_prefix(const TableSet& tables,
                                         std::span<const std::uint32_t> descriptors,
                                         std::size_t max_codes, std::size_t& compiled) {
  Compiler compiler(tables);
  compiled = compiler.compile(descriptors, max_codes);
  return compiler.take();
}

std::shared_ptr<const DescriptorProgram> program_for(const TableSet& tables,
                                                     std::span<const std::uint32_t> descriptors) {
  ProgramCache* cache = tables.programs.get();
  if (cache == nullptr) {
    return std::make_shared<const DescriptorProgram>(compile_program(tables, descriptors));
  }
  if (auto found = memo.find(*cache, descriptors)) return found;
  const std::uint64_t hash = hash_codes(descriptors);
  {
    const std::lock_guard lock(cache->mutex);
    if (auto found = cache->find(hash, descriptors)) {
      memo.remember(*cache, cache->generation.load(std::memory_order_relaxed), descriptors, found);
      return found;
    }
  }
  // Compiled outside the lock, so that other threads keep finding their programs meanwhile;
  // when two threads compile one list, the first to return keeps its program in the cache.
  auto compiled = std::make_shared<const DescriptorProgram>(compile_program(tables, descriptors));
  const std::size_t size = compiled->instructions.size();
  const std::lock_guard lock(cache->mutex);
  if (auto found = cache->find(hash, descriptors)) return found;
  if (size > kMaxCachedInstructions) return compiled;
  while (!cache->order.empty() && (cache->order.size() >= kMaxCachedPrograms ||
                                   cache->instructions + size > kMaxCachedInstructions)) {
    cache->evict_oldest();
  }
  cache->by_hash[hash].push_back(
      {std::vector<std::uint32_t>(descriptors.begin(), descriptors.end()), compiled});
  cache->order.emplace_back(hash, compiled.get());
  cache->instructions += size;
  memo.remember(*cache, cache->generation.load(std::memory_order_relaxed), descriptors, compiled);
  return compiled;
}

std::size_t cached_program_count(const TableSet& tables) {
  if (!tables.programs) return 0;
  const std::lock_guard lock(tables.programs->mutex);
  return tables.programs->order.size();
}

}  // namespace quorvel
