/*
 * Checks the cache of compiled descriptor programs that program_for keeps per TableSet. A repeated
 * list compiles once, and expand_into and decoding reuse the same program. Editing the tables
 * empties the cache, and separate table sets never share a program. The cache stops at
 * kMaxCachedPrograms by dropping its oldest entry, and threads can decode through one cache at the
 * same time. Every decode goes through decode_reprs, so each test compares one list of strings
 * whether the decode fails or succeeds.
 */
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/rules.hpp"
#include "codec_fixture.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel {
namespace {

using testing::Bits;

// Wraps the descriptor list into a message and decodes the packed bits. A failure becomes a single
// string holding the error text, so an error and a list of values compare as the same vector type.
std::vector<std::string> decode_reprs(const TableSet& tables, std::vector<std::uint32_t> list,
                                      const Bits& bits) {
  auto decoded =
      decode_uncompressed_values(testing::message_of(std::move(list)), tables, bits.octets);
  if (!decoded) return {display(decoded.error())};
  return testing::reprs(decoded.value());
}

TEST(DescriptorProgram, OneTemplateIsCompiledOnceAndDecodesAlike) {
  const TableSet tables = testing::small_tables();
  // 101000 replicates the next single descriptor a number of times that is read from 031001. The
  // bits give 9 in 7 bits and 2024 in 12 bits for the two elements that 300001 yields. Then comes
  // the count 2, so 005001 is read twice, from raw 41 and raw 42.
  const std::vector<std::uint32_t> list = {300001, 101000, 31001, 5001};
  const Bits bits = Bits().put(9, 7).put(2024, 12).put(2, 8).put(41, 8).put(42, 8);
  const std::vector<std::string> expected = {
      "DecodedValue(001001, Some(9.0))", "DecodedValue(004001, Some(2024.0))",
      "DecodedValue(031001, Some(2.0))", "DecodedValue(005001, Some(1.0))",
      "DecodedValue(005001, Some(2.0))"};
  EXPECT_EQ(decode_reprs(tables, list, bits), expected);
  EXPECT_EQ(decode_reprs(tables, list, bits), expected);
  // Two decodes of one list leave a single cached program, and program_for hands back that same
  // program each time.
  EXPECT_EQ(cached_program_count(tables), 1u);
  EXPECT_EQ(program_for(tables, list), program_for(tables, list));
}

// Expanding a list compiles the program its decode then runs, and the other way round.
TEST(DescriptorProgram, ExpansionAndTheWalkShareOneProgram) {
  const TableSet tables = testing::small_tables();
  const std::vector<std::uint32_t> list = {300001, 101000, 31001, 5001};
  std::vector<std::uint32_t> output;
  ExpansionState state;
  ASSERT_TRUE(expand_into(tables, list, output, state, 0).ok());
  EXPECT_EQ(cached_program_count(tables), 1u);
  // The replication count is 0 here, so 005001 is never read and only three values come out. The
  // decode reuses the program that the expansion compiled.
  const Bits bits = Bits().put(9, 7).put(2024, 12).put(0, 8);
  EXPECT_EQ(decode_reprs(tables, list, bits).size(), 3u);
  EXPECT_EQ(cached_program_count(tables), 1u);
}

TEST(DescriptorProgram, ChangedTablesAreNotDecodedWithAnOldProgram) {
  TableSet tables = testing::small_tables();
  const Bits bits = Bits().put(200, 8);
  // Before the edit, 300001 reads a 7-bit element and then needs 12 more bits, which the 8 given
  // bits cannot supply.
  EXPECT_EQ(decode_reprs(tables, {300001}, bits),
            std::vector<std::string>{"csv/table parse error: not enough bits while reading "
                                     "section 4 at bit 7 for width 12 (8 bits available)"});
  insert_sequence(tables, {.code = 300001, .members = {1001}});
  testing::add_element(tables, 1001, "WMO BLOCK NUMBER", "Numeric", 0, 0, 8);
  // Inserting a sequence and an element dropped the cached program. The next decode therefore
  // reads 300001 as one 8-bit 001001 and gets 200.
  EXPECT_EQ(cached_program_count(tables), 0u);
  EXPECT_EQ(decode_reprs(tables, {300001}, bits),
            std::vector<std::string>{"DecodedValue(001001, Some(200.0))"});
}

TEST(DescriptorProgram, TableSetsKeepTheirOwnPrograms) {
  const TableSet seven_bits = testing::small_tables();
  TableSet eight_bits = testing::small_tables();
  testing::add_element(eight_bits, 1001, "WMO BLOCK NUMBER", "Numeric", 0, 0, 8);
  // 0b10000001 is 129. Read as 7 bits, it yields the top bits 1000000, which is 64. Read as 8
  // bits, it yields 129.
  const Bits bits = Bits().put(0b10000001, 8);
  EXPECT_EQ(decode_reprs(seven_bits, {1001}, bits),
            std::vector<std::string>{"DecodedValue(001001, Some(64.0))"});
  EXPECT_EQ(decode_reprs(eight_bits, {1001}, bits),
            std::vector<std::string>{"DecodedValue(001001, Some(129.0))"});
  EXPECT_NE(program_for(seven_bits, {{1001}}), program_for(eight_bits, {{1001}}));
}

// A thread remembers the programs it was given last: a table set made where a freed one lay
// must not be handed the freed one's program.
TEST(DescriptorProgram, ANewTableSetIsNotTakenForAFreedOne) {
  const Bits bits = Bits().put(0b10000001, 8);
  // The widths go 7, 8, 7, and each unique_ptr frees its set at the end of the pass. A program
  // carried over from the previous set would therefore read the wrong width.
  for (const int width : {7, 8, 7}) {
    SCOPED_TRACE(width);
    auto tables = std::make_unique<TableSet>(testing::small_tables());
    testing::add_element(*tables, 1001, "WMO BLOCK NUMBER", "Numeric", 0, 0,
                         static_cast<std::uint16_t>(width));
    const std::string value = width == 7 ? "64.0" : "129.0";
    EXPECT_EQ(decode_reprs(*tables, {1001}, bits),
              std::vector<std::string>{"DecodedValue(001001, Some(" + value + "))"});
  }
}

TEST(DescriptorProgram, TheOldestProgramsMakeWay) {
  const TableSet tables = testing::small_tables();
  std::vector<std::uint32_t> first = {1001, 0};
  const auto kept = program_for(tables, first);
  // Adds kMaxCachedPrograms more distinct lists, which together with the first is one more than
  // the cache holds.
  for (std::uint32_t i = 1; i <= kMaxCachedPrograms; ++i) {
    const std::vector<std::uint32_t> list = {1001, i};
    program_for(tables, list);
  }
  EXPECT_EQ(cached_program_count(tables), kMaxCachedPrograms);
  // The first list was dropped and compiles anew; its old program stays valid for its holder.
  EXPECT_NE(program_for(tables, first), kept);
  EXPECT_EQ(kept->instructions.size(), 2u);
}

TEST(DescriptorProgram, ThreadsShareOneCache) {
  const TableSet tables = testing::small_tables();
  // More templates than the cache holds, so that threads evict while others read.
  constexpr std::uint32_t kTemplates = kMaxCachedPrograms + 44;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t round = 0; round < 3 * kTemplates; ++round) {
        // Template `copies`: that many 001001, then 004001 holding the number.
        const std::uint32_t copies = 1 + (round * 7 + static_cast<std::uint32_t>(t)) % kTemplates;
        std::vector<std::uint32_t> list(copies, 1001);
        list.push_back(4001);
        Bits bits;
        // c % 100 stays below 128, so each value fits the 7-bit 001001 read.
        for (std::uint32_t c = 0; c < copies; ++c) bits.put(c % 100, 7);
        bits.put(copies, 12);
        auto decoded = decode_uncompressed_values(testing::message_of(list), tables, bits.octets);
        if (!decoded || decoded.value().values.size() != copies + 1 ||
            decoded.value().values.back().raw_value != copies)
          ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace quorvel
