// Selected elements of value chunks laid out in rows as pdbufr's generic reader lays them out:
// one row per subset for elements that occur once in it, one row per coordinate value where a
// selected element repeats (the levels of a TEMP, the channels of a radiance scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "columnar/value_table.hpp"

namespace quorvel {

// One key of a selection: the descriptor codes it names and the occurrence it takes.
struct SelectedElement {
  std::vector<std::uint32_t> codes;
  std::int32_t rank = 0;  // from 1 within a subset; 0 takes every occurrence
  bool integral = false;  // Table B scale 0: whole values may be integers
};

enum class SelectedKind : std::uint8_t {
  Number,   // float64
  Integer,  // int64: every value of the element is whole and its scale is 0
  Text,     // string: some value of the element is character data
};

// The values of one element in the selected rows, as Arrow buffers: `valid` holds one bit per
// row (least significant first) and is empty when no row is null; `present` holds one octet per
// row, 1 where the row took an occurrence of the element (a missing value is still present).
struct SelectedColumn {
  SelectedKind kind = SelectedKind::Number;
  std::vector<double> numbers;
  std::vector<std::int64_t> integers;
  std::vector<std::int32_t> text_offsets;
  std::string text_data;
  std::vector<std::uint8_t> valid;
  std::int64_t null_count = 0;
  std::vector<std::uint8_t> present;
};

// The rows of a selection: the message (as numbered in the chunks) of each row, and one column
// per element, in the order given.
struct SelectedRows {
  std::size_t rows = 0;
  std::vector<std::int32_t> message;
  std::vector<SelectedColumn> columns;
};

// The descriptor codes that occur in `chunks`, ascending.
std::vector<std::uint32_t> present_descriptors(std::span<const ValueChunk> chunks);

// Lays out the occurrences of `elements` in `chunks` (rows message by message, subset by
// subset, as ValueTableBuilder writes them). Only the subsets holding a value of some element
// give rows; without elements every subset gives one. In a subset, the unranked element whose
// first occurrence comes first among those occurring more than once leads: each of its
// occurrences starts a row. An element occurring once (or taken by rank) fills every row of
// its subset; one occurring more than once goes to the row of the last leading occurrence at
// or before it, the first such occurrence winning. Only std::bad_alloc can escape.
SelectedRows select_rows(std::span<const ValueChunk> chunks,
                         std::span<const SelectedElement> elements);

}  // namespace quorvel
