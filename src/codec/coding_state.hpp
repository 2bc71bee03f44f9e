// ValueCodingState: what one data walk carries from descriptor to descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tables/table_set.hpp"

namespace quorvel {

// A Table B reference value replaced by 203YYY, for the element `code`.
struct NewReference {
  std::uint32_t code = 0;
  std::int64_t reference = 0;
};

// Set by the Table C operators (201-208, 221, 236, 235, 237) and by the walks. One state per subset
// of an uncompressed message (text_value_count carried across), one per compressed message.
struct ValueCodingState {
  std::int32_t width_change = 0;             // 201YYY, 207YYY
  std::int32_t scale_change = 0;             // 202YYY, 207YYY
  std::int64_t reference_multiplier = 1;     // 207YYY
  std::optional<std::uint16_t> local_width;  // 206YYY, for the next element only
  std::optional<std::uint16_t> text_width;   // 208YYY
  std::uint8_t associated_width = 0;         // 204YYY; 0 means none
  // 203YYY: while set, each element descriptor defines a new reference value of this many
  // bits instead of being read; 203255 ends the definitions, which stay in force until 203000.
  std::optional<std::uint8_t> reference_definition_width;
  std::vector<NewReference> new_references;  // a few entries: searched linearly
  std::uint16_t not_present_count = 0;       // 221YYY: descriptors still to be counted

  bool bitmap_collecting = false;  // from 236000 until the state is discarded
  // After 222000, 223000, 224000, 225000 or 232000 a data present bitmap may follow directly,
  // without 236000: the first 0-31-031 value then starts a new one. It refers to the same
  // element values as the first bitmap of the walk, or, if it is the first, to those read
  // before the operator.
  bool bitmap_pending = false;
  std::size_t pending_bitmap_base = 0;
  std::optional<std::size_t> first_bitmap_base;
  std::vector<std::uint8_t> bitmap;  // 1: no data present; anything else: present
  std::size_t bitmap_cursor = 0;
  std::size_t bitmap_base = 0;  // descriptor_history size when the bitmap was defined
  // Table B entries of the element values read so far, borrowed from the table set; 0-31-031
  // values collected into the bitmap are left out, replication factors are kept.
  std::vector<const ElementDefinition*> descriptor_history;

  // Where data present bitmaps and what they refer to disagree, which the walks read past as
  // decoders do: a bitmap with more entries than the element values before it, a value
  // selected (223255, 224255, 225255, 232255) with no present entry left. Kept across subsets
  // (counted, not reset), for a validator.
  std::uint64_t bitmaps_too_long = 0;
  std::uint64_t selections_without_entry = 0;

  std::uint64_t text_value_count = 0;   // character values so far (uncompressed walk)
  std::uint64_t text_column_count = 0;  // character columns so far (compressed walk)
};

// Back to the initial values for the next subset, keeping the vectors' capacity and the
// given character value count.
inline void reset_for_subset(ValueCodingState& state, std::uint64_t text_value_count) {
  state.width_change = 0;
  state.scale_change = 0;
  state.reference_multiplier = 1;
  state.local_width.reset();
  state.text_width.reset();
  state.associated_width = 0;
  state.reference_definition_width.reset();
  state.new_references.clear();
  state.not_present_count = 0;
  state.bitmap_collecting = false;
  state.bitmap_pending = false;
  state.pending_bitmap_base = 0;
  state.first_bitmap_base.reset();
  state.bitmap.clear();
  state.bitmap_cursor = 0;
  state.bitmap_base = 0;
  state.descriptor_history.clear();
  state.text_value_count = text_value_count;
  state.text_column_count = 0;
}

}  // namespace quorvel
