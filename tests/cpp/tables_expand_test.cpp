#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/bufr_error.hpp"
#include "tables/expand.hpp"
#include "tables/program.hpp"

namespace quorvel {
namespace {

using Codes = std::vector<std::uint32_t>;

// The expansion of `codes` as text: the codes, or the display text of the failure.
std::string expand_text(const TableSet& tables, const Codes& codes) {
  Codes output;
  ExpansionState state;
  auto appended = expand_into(tables, codes, output, state, 0);
  if (!appended) return display(appended.error());
  std::string text;
  for (std::uint32_t code : output) {
    if (!text.empty()) text += ' ';
    text += std::to_string(code);
  }
  if (appended.value() != output.size()) text += " (count mismatch)";
  return text;
}

TableSet example_tables() {
  TableSet tables;
  insert_sequence(tables, {.code = 301001, .members = {1001, 1002}});
  insert_sequence(tables, {.code = 301002, .members = {301001, 102002, 4001, 301001}});
  insert_sequence(tables, {.code = 301003, .members = {204008}});
  insert_sequence(tables, {.code = 301004, .members = {}});
  insert_sequence(tables, {.code = 301005, .members = {101000}});
  insert_sequence(tables, {.code = 301006, .members = {101000, 31001}});
  insert_sequence(tables, {.code = 301007, .members = {102002}});
  insert_sequence(tables, {.code = 301008, .members = {7, 301006}});
  insert_sequence(tables, {.code = 309999, .members = {309999}});
  return tables;
}

TEST(Expand, WritesOutSequencesReplicationsAndOperators) {
  const TableSet tables = example_tables();
  const struct {
    const char* name;
    Codes input;
    std::string output;
  } cases[] = {
      {"empty list", {}, ""},
      {"sequence", {301001}, "1001 1002"},
      {"regular replication", {102003, 1, 2}, "1 2 1 2 1 2"},
      {"replication inside a sequence", {301002}, "1001 1002 4001 1001 1002 4001 1001 1002"},
      {"delayed replication", {101000, 31001, 5}, "31001 5"},
      {"delayed replication of a sequence", {101000, 31002, 301001, 7}, "31002 1001 1002 7"},
      {"operators dropped and kept",
       {201129, 5, 201000, 222000, 203014, 207001, 208000, 206008, 202129},
       "5 222000 203014"},
      {"associated field marks elements but not class 31",
       {204008, 5, 31021, 204000, 6},
       "999999 5 31021 6"},
      {"associated field set inside a sequence stays in force", {301003, 5}, "999999 5"},
      {"empty sequence", {301004, 7}, "7"},
      {"delayed replication ending a sequence takes what follows it",
       {301006, 301001, 8},
       "31001 1001 1002 8"},
      {"replication ending a sequence takes what follows it", {301007, 1, 2, 3}, "1 2 1 2 3"},
      {"sequence ending in such a sequence", {301008, 5}, "7 31001 5"},
      {"such a sequence inside a replication takes from its body",
       {103002, 301007, 1, 2, 3},
       "1 2 1 2 1 2 1 2 3"},
      {"F taken to its low 8 bits", {256 * 100000 + 1001}, "25601001"},
      {"Y taken to its low 8 bits", {102258, 1, 2}, "1 2 1 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_text(tables, c.input), c.output);
  }
}

TEST(Expand, Failures) {
  const TableSet tables = example_tables();
  const struct {
    const char* name;
    Codes input;
    std::string error;
  } cases[] = {
      {"sequence absent", {301001, 399999}, "descriptor 399999 was not found in Table D"},
      {"replication of zero descriptors", {100005, 1}, "unsupported replication descriptor 100005"},
      {"replication past the list end",
       {103002, 1, 2},
       "unsupported replication descriptor 103002"},
      {"delayed replication with nothing after it",
       {101000},
       "unsupported replication descriptor 101000"},
      {"delayed replication without its group",
       {101000, 31001},
       "delayed replication descriptor 101000 is missing its replication factor or replicated "
       "descriptors"},
      {"delayed replication ending a sequence with nothing after it",
       {301005},
       "unsupported replication descriptor 101000"},
      {"F of 4", {400000}, "csv/table parse error: invalid descriptor 400000"},
      {"largest code, F of 197",
       {4294967295u},
       "csv/table parse error: invalid descriptor 4294967295"},
      {"replication ending a sequence with too little after it",
       {301007, 1},
       "unsupported replication descriptor 102002"},
      {"sequence holding itself",
       {309999},
       "csv/table parse error: sequence expansion exceeded recursion depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_text(tables, c.input), c.error);
  }
  EXPECT_EQ(expand_text(TableSet{}, {1001, 201129, 301001}),
            "descriptor 301001 was not found in Table D");
}

// A chain of sequences, each holding the next: the innermost members of 64 nested sequences
// are expanded at depth 64, which is allowed; one more level is not.
TEST(Expand, NestsSixtyFourSequencesDeep) {
  for (const std::uint32_t levels : {64u, 65u}) {
    SCOPED_TRACE(levels);
    TableSet tables;
    for (std::uint32_t i = 0; i < levels; ++i) {
      const std::uint32_t code = 300000 + i;
      const std::uint32_t member = i + 1 == levels ? 1001 : code + 1;
      insert_sequence(tables, {.code = code, .members = {member}});
    }
    EXPECT_EQ(expand_text(tables, {300000}),
              levels == 64 ? "1001"
                           : "csv/table parse error: sequence expansion exceeded recursion depth");
  }
}

// Nested regular replications ask for far more codes than memory holds; the expansion stops
// at its bounds instead, whether the replicated codes produce output or not.
TEST(Expand, StopsAtItsBoundsOnExplosiveInput) {
  // 1-{n}-255, 1-{n-1}-255, ..., 1-01-255, then `last`: 255^n copies of `last`.
  const auto nested = [](std::uint32_t levels, std::uint32_t last) {
    Codes codes;
    for (std::uint32_t x = levels; x >= 1; --x) codes.push_back(100000 + x * 1000 + 255);
    codes.push_back(last);
    return codes;
  };
  EXPECT_EQ(expand_text(TableSet{}, nested(8, 1001)),
            "csv/table parse error: descriptor expansion exceeds the limit of 1048576 codes");
  EXPECT_EQ(expand_text(TableSet{}, nested(40, 201129)),
            "csv/table parse error: descriptor expansion exceeds the limit of 16777216 steps");

  // Exactly the output bound is fine: 4 × 64 × 64 × 64 codes.
  const Codes large = {104004, 103064, 102064, 101064, 1001};
  Codes output;
  ExpansionState state;
  auto appended = expand_into(TableSet{}, large, output, state, 0);
  ASSERT_TRUE(appended.ok()) << display(appended.error());
  EXPECT_EQ(output.size(), kMaxExpandedCodes);
}

// A delayed replication is read as the list of its factor and its body, so a factor that is no
// element changes what follows it; an associated field set anywhere stays in force; every
// failure is the first one in reading order, wherever the compiled form keeps it.
TEST(Expand, ReadsDelayedReplicationsAsTheListOfTheirFactorAndBody) {
  TableSet tables = example_tables();
  insert_sequence(tables, {.code = 301020, .members = {204008, 101000, 1001, 2001, 204000}});
  insert_sequence(tables, {.code = 301021, .members = {101000, 31001, 399999}});
  const struct {
    const char* name;
    Codes input;
    std::string output;
  } cases[] = {
      {"associated field set inside a replication",
       {102002, 204008, 5, 6},
       "999999 5 999999 5 999999 6"},
      {"factor outside class 31 marked, field ended inside a sequence",
       {301020, 7},
       "999999 1001 999999 2001 7"},
      {"operator as the factor", {101000, 204008, 1001, 2001}, "999999 1001 999999 2001"},
      {"dropped operator as the factor", {101000, 201129, 1001}, "1001"},
      {"sequence as the factor", {101000, 301001, 7}, "1001 1002 7"},
      {"regular replication as the factor", {102000, 101002, 1001, 2001}, "1001 1001 2001"},
      {"delayed replication as the factor", {103000, 101000, 31001, 1001, 2001}, "31001 1001 2001"},
      {"missing sequence as the factor",
       {101000, 399999, 7},
       "descriptor 399999 was not found in Table D"},
      {"replication as the factor reaching past the group",
       {101000, 102001, 1001, 2001},
       "unsupported replication descriptor 102001"},
      {"failing factor before a missing sequence",
       {101000, 102001, 1001, 399998},
       "unsupported replication descriptor 102001"},
      {"F of 4 as the factor",
       {101000, 400000, 1001},
       "csv/table parse error: invalid descriptor 400000"},
      {"missing sequence under a delayed replication",
       {301021},
       "descriptor 399999 was not found in Table D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_text(tables, c.input), c.output);
  }
}

// The nesting limit counts replications within one list and sequences alike: a body nested
// past it fails when reached, even where nothing of it is compiled.
TEST(Expand, NestingLimitHoldsInsideReplications) {
  constexpr const char* kTooDeep =
      "csv/table parse error: sequence expansion exceeded recursion depth";
  for (const std::uint32_t levels : {64u, 65u}) {
    SCOPED_TRACE(levels);
    // 1-{n}-001 ... 1-01-001 1001: 1001 read `levels` replications deep within the list.
    Codes replications;
    for (std::uint32_t x = levels; x >= 1; --x) replications.push_back(100000 + x * 1000 + 1);
    replications.push_back(1001);
    replications.push_back(399999);
    EXPECT_EQ(expand_text(TableSet{}, replications),
              levels == 64 ? "descriptor 399999 was not found in Table D" : kTooDeep);
    // Sequences `levels - 1` deep, the innermost holding a delayed replication.
    TableSet tables;
    for (std::uint32_t i = 0; i + 1 < levels; ++i) {
      const std::uint32_t code = 300000 + i;
      insert_sequence(tables,
                      {.code = code,
                       .members = i + 2 == levels ? Codes{101000, 31001, 1001} : Codes{code + 1}});
    }
    EXPECT_EQ(expand_text(tables, {300000}), levels == 64 ? "31001 1001" : kTooDeep);
  }
}

// A list longer than the program cache keeps is compiled and expanded a piece at a time;
// replications across the cut, state set before it and failures after it read as in one piece.
TEST(Expand, ReadsLongListsAcrossPieces) {
  for (const std::size_t at : {kMaxCachedInstructions - 2, kMaxCachedInstructions - 1,
                               kMaxCachedInstructions, kMaxCachedInstructions + 1}) {
    SCOPED_TRACE(at);
    Codes codes(at, 201129);
    codes[0] = 204008;
    codes.insert(codes.end(), {103002, 201000, 31001, 2001, 5});
    EXPECT_EQ(expand_text(TableSet{}, codes), "31001 999999 2001 31001 999999 2001 999999 5");
    codes.push_back(101000);
    EXPECT_EQ(expand_text(TableSet{}, codes), "unsupported replication descriptor 101000");
  }
}

}  // namespace
}  // namespace quorvel
