// Data present bitmaps (236000, 0-31-031) and the values they select (223255, 224255,
// 225255, 232255).

#include "codec/rules.hpp"

namespace quorvel {

Result<const ElementDefinition*> next_bitmap_element(ValueCodingState& state) {
  const std::size_t length = state.bitmap.size();
  std::size_t k = state.bitmap_cursor;
  // A bitmap refers to as many element values as it has entries, all read before it.
  if (k == 0 && length > state.bitmap_base) ++state.bitmaps_too_long;
  // Entry 1 means "no data present"; every other entry marks a value.
  while (k < length && state.bitmap[k] == 1) ++k;
  if (k >= length) {
    ++state.selections_without_entry;
    state.bitmap_cursor = length > state.bitmap_cursor ? length : state.bitmap_cursor;
    return static_cast<const ElementDefinition*>(nullptr);
  }
  state.bitmap_cursor = k + 1;
  // The bitmap covers the `length` element values read just before it was defined.
  const std::size_t first = state.bitmap_base >= length ? state.bitmap_base - length : 0;
  const std::size_t index = k + first;
  if (index >= state.descriptor_history.size()) {
    return BufrError::parse("bitmap reference is outside descriptor history");
  }
  return state.descriptor_history[index];
}

}  // namespace quorvel
