// The resumable message scan, the value table builder and its hand-over to Arrow.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "codec/columns.hpp"
#include "codec/rules.hpp"
#include "codec_fixture.hpp"
#include "columnar/arrow_export.hpp"
#include "columnar/read_rows.hpp"
#include "columnar/value_table.hpp"
#include "message/message.hpp"

namespace quorvel {
namespace {

using testing::Bits;
using testing::message_of;
using testing::small_tables;

// "BUFR", a declared total length, then zeros up to that length (or up to `actual` octets).
std::vector<std::uint8_t> piece(std::uint32_t declared, std::size_t actual) {
  // Sized once: growing an 8-octet vector trips a false -Warray-bounds in GCC 12 at -O3.
  std::vector<std::uint8_t> out(std::max<std::size_t>(actual, 8), 0);
  const std::uint8_t head[8] = {'B',
                                'U',
                                'F',
                                'R',
                                static_cast<std::uint8_t>(declared >> 16),
                                static_cast<std::uint8_t>(declared >> 8),
                                static_cast<std::uint8_t>(declared),
                                4};
  std::copy(std::begin(head), std::end(head), out.begin());
  return out;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ScanMessage, ReportsEveryMarkerAndResumesAsTheSplitterDoes) {
  const std::vector<std::uint8_t> junk = {'x', 'B', 'U', 'F'};
  const struct {
    const char* name;
    std::vector<std::uint8_t> input;
    std::vector<std::string> found;  // "offset:size" or "offset:error text"
  } cases[] = {
      {"junk around", join({junk, piece(20, 20), junk, piece(9, 9), junk}), {"4:20", "28:9"}},
      {"no marker", junk, {}},
      {"empty", {}, {}},
      {"truncated, then a whole message inside it",
       join({piece(100, 8), piece(12, 12)}),
       {"0:section 0 at offset 0 is truncated", "8:12"}},
      {"marker near the end",
       join({piece(10, 10), std::vector<std::uint8_t>{'B', 'U', 'F', 'R'}}),
       {"0:10", "10:message is too short to be BUFR"}},
      {"zero length", join({piece(0, 8), piece(8, 8)}), {"0:0", "8:8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    std::size_t position = 0;
    while (auto scanned = scan_message(c.input, position)) {
      std::string line = std::to_string(scanned->marker) + ":";
      line += scanned->error ? display(*scanned->error) : std::to_string(scanned->view.size());
      found.push_back(line);
    }
    EXPECT_EQ(found, c.found);
  }
}

// Two subsets of (block, name, type of station): station 1 "AB" automatic, station 2 with a
// missing name and a missing type.
DecodedValues two_stations(const TableSet& tables) {
  Bits bits;
  bits.put(1, 7).text("AB  ").put(0, 2);
  bits.put(2, 7).put(0xFFFFFFFF, 32).put(1, 2);
  auto decoded = decode_uncompressed_values(message_of({1001, 1015, 2001}, 2), tables, bits.octets);
  EXPECT_TRUE(decoded.ok());
  return std::move(decoded).value();
}

std::string strings_at(const StringColumn& column, std::int32_t index) {
  const auto at = static_cast<std::size_t>(index);
  return column.data.substr(static_cast<std::size_t>(column.offsets[at]),
                            static_cast<std::size_t>(column.offsets[at + 1] - column.offsets[at]));
}

bool bit(const std::uint8_t* bitmap, std::size_t row) {
  return ((bitmap[row / 8] >> (row % 8)) & 1) != 0;
}

TEST(ValueTable, FillsChunksRowByRowWithDictionaries) {
  const TableSet tables = small_tables();
  const DecodedValues values = two_stations(tables);
  ValueTableBuilder builder(4, true);  // two chunks: 4 rows, then 2
  builder.begin_message(7, 120, tables);
  builder.append(values);
  EXPECT_EQ(builder.rows(), 6u);
  const std::vector<ValueChunk> chunks = builder.finish();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].rows, 4u);
  EXPECT_EQ(chunks[1].rows, 2u);

  const struct {
    std::int32_t subset, position, descriptor;
    const char* name;
    const char* unit;
    bool has_value;
    double value;
    const char* text;     // null: no text
    const char* meaning;  // null: no meaning
  } rows[] = {
      {1, 0, 1001, "WMO BLOCK NUMBER", "Numeric", true, 1.0, nullptr, nullptr},
      {1, 1, 1015, "STATION OR SITE NAME", "CCITT IA5", false, 0.0, "AB", nullptr},
      {1, 2, 2001, "TYPE OF STATION", "CODE TABLE", true, 0.0, nullptr, "Automatic"},
      {2, 0, 1001, "WMO BLOCK NUMBER", "Numeric", true, 2.0, nullptr, nullptr},
      {2, 1, 1015, "STATION OR SITE NAME", "CCITT IA5", false, 0.0, nullptr, nullptr},
      {2, 2, 2001, "TYPE OF STATION", "CODE TABLE", true, 1.0, nullptr, "Manned"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const ValueChunk& c = chunks[i / 4];
    const std::size_t row = i % 4;
    const auto& want = rows[i];
    EXPECT_EQ(c.message[row], 7);
    EXPECT_EQ(c.offset[row], 120);
    EXPECT_EQ(c.subset[row], want.subset);
    EXPECT_EQ(c.position[row], want.position);
    EXPECT_EQ(c.descriptor[row], want.descriptor);
    EXPECT_EQ(strings_at(c.names, c.name[row]), want.name);
    EXPECT_EQ(strings_at(c.units, c.unit[row]), want.unit);
    EXPECT_EQ(bit(c.value_valid.get(), row), want.has_value);
    if (want.has_value) {
      EXPECT_EQ(c.value[row], want.value);
    }
    EXPECT_EQ(bit(c.text_valid.get(), row), want.text != nullptr);
    const std::string text =
        c.text_data.substr(static_cast<std::size_t>(c.text_offsets[row]),
                           static_cast<std::size_t>(c.text_offsets[row + 1] - c.text_offsets[row]));
    EXPECT_EQ(text, want.text != nullptr ? want.text : "");
    EXPECT_EQ(bit(c.meaning_valid.get(), row), want.meaning != nullptr);
    if (want.meaning != nullptr) {
      EXPECT_EQ(strings_at(c.meanings, c.meaning[row]), want.meaning);
    }
  }
  // One dictionary entry per distinct text, however often it repeats, and one dictionary for
  // every chunk: the first chunk's meaning "Manned" is only seen in the second.
  EXPECT_EQ(chunks[1].names.size(), 3u);
  EXPECT_EQ(chunks[1].meanings.size(), 2u);
  for (const ValueChunk& c : chunks) {
    EXPECT_EQ(c.names.data, chunks[1].names.data);
    EXPECT_EQ(c.units.offsets, chunks[1].units.offsets);
    EXPECT_EQ(c.meanings.data, chunks[1].meanings.data);
  }
  EXPECT_EQ(chunks[0].value_nulls, 1);
  EXPECT_EQ(chunks[1].value_nulls, 1);
}

// Validity bits are gathered an octet at a time: a message that ends inside an octet, and a
// chunk that closes inside one, must leave the bits of the rows before them in place.
TEST(ValueTable, KeepsValidityBitsAcrossMessagesAndChunks) {
  const TableSet tables = small_tables();
  const DecodedValues values = two_stations(tables);
  // Which of value, text and meaning each of the six rows of two_stations holds.
  const bool present[6][3] = {{true, false, false}, {false, true, false},  {true, false, true},
                              {true, false, false}, {false, false, false}, {true, false, true}};
  ValueTableBuilder builder(11, false);  // 5 messages of 6 rows: chunks of 11, 11 and 8 rows
  for (std::int32_t message = 0; message < 5; ++message) {
    builder.begin_message(message, 0, tables);
    builder.append(values);
  }
  const std::vector<ValueChunk> chunks = builder.finish();
  ASSERT_EQ(chunks.size(), 3u);
  std::size_t i = 0;
  for (const ValueChunk& c : chunks) {
    std::int64_t nulls[3] = {0, 0, 0};
    for (std::size_t row = 0; row < c.rows; ++row, ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.message[row], static_cast<std::int32_t>(i / 6));
      const std::uint8_t* bitmaps[3] = {c.value_valid.get(), c.text_valid.get(),
                                        c.meaning_valid.get()};
      for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(bit(bitmaps[column], row), present[i % 6][column]) << "column " << column;
        nulls[column] += present[i % 6][column] ? 0 : 1;
      }
    }
    EXPECT_EQ(c.value_nulls, nulls[0]);
    EXPECT_EQ(c.text_nulls, nulls[1]);
    EXPECT_EQ(c.meaning_nulls, nulls[2]);
  }
  EXPECT_EQ(i, 30u);
}

// Chunks start small and double up to the size asked for, so that a read of a few values does
// not reserve a full chunk; the rows run on across them in order.
TEST(ValueTable, GrowsChunksUpToTheirSize) {
  const TableSet tables = small_tables();
  const DecodedValues values = two_stations(tables);
  const struct {
    const char* name;
    std::size_t chunk_rows;
    std::int32_t messages;  // of six rows each
    std::vector<std::size_t> rows;
  } cases[] = {
      {"within the first chunk", std::size_t{1} << 17, 10, {60}},
      {"doubling", std::size_t{1} << 17, 3000, {4096, 8192, 5712}},
      {"capped", 5000, 2000, {4096, 5000, 2904}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueTableBuilder builder(c.chunk_rows, false);
    for (std::int32_t message = 0; message < c.messages; ++message) {
      builder.begin_message(message, 0, tables);
      builder.append(values);
    }
    std::vector<std::size_t> rows;
    std::int32_t expected = 0;
    std::size_t row_number = 0;
    for (const ValueChunk& chunk : builder.finish()) {
      rows.push_back(chunk.rows);
      for (std::size_t row = 0; row < chunk.rows; ++row, ++row_number) {
        expected = static_cast<std::int32_t>(row_number / 6);
        ASSERT_EQ(chunk.message[row], expected) << "row " << row_number;
      }
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// Without details the columns that follow from the others are neither allocated nor written,
// and a kept set of descriptors leaves every other value out, whatever chunk it falls in.
TEST(ValueTable, WritesOnlyTheColumnsAndDescriptorsAskedFor) {
  const TableSet tables = small_tables();
  const DecodedValues values = two_stations(tables);
  const struct {
    const char* name;
    bool details;
    std::vector<std::uint32_t> kept;  // empty: every value
    std::vector<std::int32_t> descriptors;
    std::vector<std::int32_t> positions;  // with details
  } cases[] = {
      {"every value, no details", false, {}, {1001, 1015, 2001, 1001, 1015, 2001}, {}},
      {"two descriptors", false, {2001, 1001, 400000}, {1001, 2001, 1001, 2001}, {}},
      {"one descriptor with details", true, {1015}, {1015, 1015}, {1, 1}},
      {"no descriptor of the message", false, {12101}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueTableBuilder builder(3, c.details);
    if (!c.kept.empty()) builder.keep_only(c.kept);
    builder.begin_message(0, 40, tables);
    builder.append(values);
    EXPECT_EQ(builder.rows(), c.descriptors.size());
    std::vector<std::int32_t> descriptors;
    std::vector<std::int32_t> positions;
    std::vector<std::int32_t> subsets;
    for (const ValueChunk& chunk : builder.finish()) {
      EXPECT_EQ(chunk.details, c.details);
      EXPECT_EQ(chunk.offset != nullptr, c.details);
      EXPECT_EQ(chunk.name != nullptr, c.details);
      for (std::size_t row = 0; row < chunk.rows; ++row) {
        descriptors.push_back(chunk.descriptor[row]);
        subsets.push_back(chunk.subset[row]);
        if (c.details) positions.push_back(chunk.position[row]);
      }
    }
    EXPECT_EQ(descriptors, c.descriptors);
    EXPECT_EQ(positions, c.positions);
    // Each subset's values, kept in order: the first half of the rows is subset 1.
    for (std::size_t i = 0; i < subsets.size(); ++i) {
      EXPECT_EQ(subsets[i], i < subsets.size() / 2 ? 1 : 2) << "row " << i;
    }
  }
}

// Three compressed subsets whose columns take every path a row of a compressed message can
// take: increments with a missing one, texts with increments (one missing) and a text shared
// by every subset, a code table column with increments and one without, a missing R0.
DecodedValues compressed_stations(const TableSet& tables, ColumnStore& columns) {
  Bits bits;
  bits.put(5, 7).put(2, 6).put(0, 2).put(1, 2).put(3, 2);                   // 001001: 5, 6, missing
  bits.put(0, 32).put(4, 6).text("AB  ").put(0xFFFFFFFF, 32).text("CDEF");  // 001015
  bits.put(1, 2).put(1, 6).put(0, 1).put(1, 1).put(0, 1);                   // 002001: 1, missing, 1
  bits.put(0xFFFF, 16).put(0, 6);                                           // 012101: R0 missing
  bits.put(50, 8).put(0, 6);                                                // 005001: 10 everywhere
  bits.text("XY  ").put(0, 6);  // 001015: "XY" everywhere
  bits.put(0, 2).put(0, 6);     // 002001: 0 everywhere
  // Increments of 9, 20 and 40 bits, kept in entries of 2, 4 and 8 octets.
  bits.put(2000, 12).put(9, 6).put(0, 9).put(511, 9).put(300, 9);         // 004001: missing second
  bits.put(0, 16).put(20, 6).put(1048575, 20).put(5, 20).put(70000, 20);  // 031002: no missing
  bits.put(0, 12)
      .put(40, 6)
      .put(0, 40)
      .put((std::uint64_t{1} << 40) - 1, 40)
      .put(std::uint64_t{1} << 33, 40);  // 004001: missing second
  BufrMessage message =
      message_of({1001, 1015, 2001, 12101, 5001, 1015, 2001, 4001, 31002, 4001}, 3);
  message.compressed_data = true;
  DecodedValues output;
  EXPECT_TRUE(read_compressed_columns(message, tables, bits.octets, columns, output).ok());
  return output;
}

std::string text_at(const ValueChunk& chunk, std::size_t row) {
  const auto from = static_cast<std::size_t>(chunk.text_offsets[row]);
  return chunk.text_data.substr(from, static_cast<std::size_t>(chunk.text_offsets[row + 1]) - from);
}

// Every cell of two tables, row by row, whatever their chunks: the table of a compressed
// message's columns must be the one its laid-out values give.
void expect_same_rows(const std::vector<ValueChunk>& got, const std::vector<ValueChunk>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const ValueChunk& g = got[i];
    const ValueChunk& w = want[i];
    ASSERT_EQ(g.rows, w.rows);
    ASSERT_EQ(g.details, w.details);
    EXPECT_EQ(g.value_nulls, w.value_nulls);
    EXPECT_EQ(g.text_nulls, w.text_nulls);
    EXPECT_EQ(g.meaning_nulls, w.meaning_nulls);
    EXPECT_EQ(g.meanings.data, w.meanings.data);
    EXPECT_EQ(g.names.data, w.names.data);
    EXPECT_EQ(g.units.data, w.units.data);
    for (std::size_t row = 0; row < g.rows; ++row) {
      SCOPED_TRACE("row " + std::to_string(row));
      EXPECT_EQ(g.message[row], w.message[row]);
      EXPECT_EQ(g.subset[row], w.subset[row]);
      EXPECT_EQ(g.descriptor[row], w.descriptor[row]);
      EXPECT_EQ(bit(g.value_valid.get(), row), bit(w.value_valid.get(), row));
      EXPECT_EQ(g.value[row], w.value[row]);
      EXPECT_EQ(bit(g.text_valid.get(), row), bit(w.text_valid.get(), row));
      EXPECT_EQ(g.text_offsets[row + 1], w.text_offsets[row + 1]);
      EXPECT_EQ(text_at(g, row), text_at(w, row));
      EXPECT_EQ(bit(g.meaning_valid.get(), row), bit(w.meaning_valid.get(), row));
      EXPECT_EQ(g.meaning[row], w.meaning[row]);
      if (g.details) {
        EXPECT_EQ(g.offset[row], w.offset[row]);
        EXPECT_EQ(g.position[row], w.position[row]);
        EXPECT_EQ(g.name[row], w.name[row]);
        EXPECT_EQ(g.unit[row], w.unit[row]);
      }
    }
  }
}

TEST(ValueTable, WritesCompressedColumnsAsTheirLaidOutValues) {
  const TableSet tables = small_tables();
  ColumnStore columns;
  const DecodedValues output = compressed_stations(tables, columns);
  // Each value as column_value gives it, subset after subset.
  DecodedValues laid_out = output;
  for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
    for (const Column& column : columns.columns)
      laid_out.values.push_back(column_value(columns, column, subset));
    laid_out.subset_ends.push_back(static_cast<std::uint32_t>(laid_out.values.size()));
  }
  ASSERT_EQ(laid_out.values.size(), 30u);
  const struct {
    const char* name;
    std::size_t chunk_rows;
    bool details;
    std::vector<std::uint32_t> kept;  // empty: every value
  } cases[] = {
      {"one chunk", 64, false, {}},
      {"one chunk with details", 64, true, {}},
      {"chunks of one subset", 10, false, {}},
      {"chunks closing within subsets", 5, true, {}},
      {"chunks of one row", 1, false, {}},
      {"chunks of validity octets", 8, false, {}},
      {"a selection", 3, false, {1015, 2001}},
      {"a selection with details", 64, true, {12101, 5001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueTableBuilder got(c.chunk_rows, c.details);
    ValueTableBuilder want(c.chunk_rows, c.details);
    if (!c.kept.empty()) {
      got.keep_only(c.kept);
      want.keep_only(c.kept);
    }
    // Twice, so that the second message starts inside a validity octet and reuses the
    // first one's dictionaries.
    for (std::int32_t message = 0; message < 2; ++message) {
      got.begin_message(message, 100 * message, tables);
      got.append_compressed(output, columns);
      want.begin_message(message, 100 * message, tables);
      want.append(laid_out);
    }
    EXPECT_EQ(got.rows(), want.rows());
    expect_same_rows(got.finish(), want.finish());
  }
}

// A compressed message as wide and as long as a satellite sounding's, whose rows are stored
// past the cache: `repeats` blocks of (001001 with missing increments, 001015 with texts in
// every fourth block, 002001 code figures with increments, 012101 scaled with 9-bit increments,
// 004001 the same everywhere) over `subsets` subsets.
DecodedValues wide_stations(const TableSet& tables, ColumnStore& columns, std::size_t repeats,
                            std::uint16_t subsets) {
  Bits bits;
  std::vector<std::uint32_t> descriptors;
  for (std::size_t k = 0; k < repeats; ++k) {
    descriptors.insert(descriptors.end(), {1001, 1015, 2001, 12101, 4001});
    bits.put(k % 50, 7).put(3, 6);
    for (std::size_t s = 0; s < subsets; ++s) bits.put((s + k) % 8, 3);  // 7: missing
    if (k % 4 == 0) {
      bits.put(0, 32).put(4, 6);
      for (std::size_t s = 0; s < subsets; ++s) {
        if (s % 5 == 4) {
          bits.put(0xFFFFFFFF, 32);  // missing
        } else {
          bits.text(std::string{'S', static_cast<char>('0' + k % 10),
                                static_cast<char>('0' + s % 10), ' '});
        }
      }
    } else {
      bits.text("XY  ").put(0, 6);
    }
    bits.put(0, 2).put(2, 6);
    for (std::size_t s = 0; s < subsets; ++s) bits.put((s + k) % 4, 2);  // 3: missing
    bits.put(27000 + k, 16).put(9, 6);
    for (std::size_t s = 0; s < subsets; ++s) bits.put((s * 37 + k) % 512, 9);  // 511: missing
    bits.put(2000, 12).put(0, 6);
  }
  BufrMessage message = message_of(descriptors, subsets);
  message.compressed_data = true;
  DecodedValues output;
  EXPECT_TRUE(read_compressed_columns(message, tables, bits.octets, columns, output).ok());
  return output;
}

// Each value of a compressed message as column_value gives it, subset after subset.
DecodedValues laid_out_values(const DecodedValues& output, const ColumnStore& columns) {
  DecodedValues laid_out = output;
  for (std::size_t subset = 0; subset < columns.subsets; ++subset) {
    for (const Column& column : columns.columns)
      laid_out.values.push_back(column_value(columns, column, subset));
    laid_out.subset_ends.push_back(static_cast<std::uint32_t>(laid_out.values.size()));
  }
  return laid_out;
}

TEST(ValueTable, WritesLargeWideCompressedMessagesAsTheirLaidOutValues) {
  const TableSet tables = small_tables();
  ColumnStore small_columns;
  const DecodedValues small = compressed_stations(tables, small_columns);
  const DecodedValues small_laid_out = laid_out_values(small, small_columns);
  ColumnStore wide_columns;
  // 2,100 columns of 64 subsets: 134,400 rows.
  const DecodedValues wide = wide_stations(tables, wide_columns, 420, 64);
  const DecodedValues wide_laid_out = laid_out_values(wide, wide_columns);
  ASSERT_EQ(wide_laid_out.values.size(), 134400u);
  const struct {
    const char* name;
    std::size_t chunk_rows;
    bool details;
  } cases[] = {
      {"one chunk", std::size_t{1} << 20, false},
      {"one chunk with details", std::size_t{1} << 20, true},
      {"chunks closing within subsets", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueTableBuilder got(c.chunk_rows, c.details);
    ValueTableBuilder want(c.chunk_rows, c.details);
    // Between small messages of 30 rows, so that the wide one starts and ends inside a line.
    for (std::int32_t message = 0; message < 3; ++message) {
      const bool is_wide = message == 1;
      got.begin_message(message, 100 * message, tables);
      got.append_compressed(is_wide ? wide : small, is_wide ? wide_columns : small_columns);
      want.begin_message(message, 100 * message, tables);
      want.append(is_wide ? wide_laid_out : small_laid_out);
    }
    EXPECT_EQ(got.rows(), want.rows());
    expect_same_rows(got.finish(), want.finish());
  }
}

// The rows an uncompressed walk writes itself must be those of its decoded values appended
// afterwards, whatever chunk a message starts, spans or ends in; a message whose walk fails
// halfway leaves no row, no chunk and no dictionary entry behind.
TEST(ValueTable, WalkedRowsAreTheAppendedValues) {
  const TableSet tables = small_tables();
  struct Message {
    BufrMessage message;
    Bits bits;
  };
  Message messages[5];
  // Two stations: a text, meanings, missing values.
  messages[0].message = message_of({1001, 1015, 2001}, 2);
  messages[0].bits.put(1, 7).text("AB  ").put(0, 2).put(2, 7).put(0xFFFFFFFF, 32).put(3, 2);
  // A delayed replication of plain elements (read as one loop), then a width change (201YYY)
  // and an operator marker in force between plain runs.
  messages[1].message = message_of({1001, 101000, 31001, 2001, 201130, 1001, 201000, 4001});
  messages[1].bits.put(7, 7).put(3, 8).put(0, 2).put(3, 2).put(0, 2).put(300, 9).put(2024, 12);
  // Fails on its last element, after a meaning no other message has ("Manned").
  messages[2].message = message_of({1001, 2001, 12101});
  messages[2].bits.put(3, 7).put(1, 2);
  // Fails after ten plain values, which span chunks of up to eight rows.
  messages[3].message = message_of({2001, 101000, 31001, 1001, 12101});
  messages[3].bits.put(1, 2).put(10, 8);
  for (int i = 0; i < 10; ++i) messages[3].bits.put(static_cast<std::uint64_t>(i), 7);
  // Fails on its third subset.
  messages[4].message = message_of({1001, 2001}, 3);
  messages[4].bits.put(5, 7).put(1, 2).put(6, 7).put(0, 2);
  const struct {
    const char* name;
    std::vector<int> stream;
  } streams[] = {
      {"good messages", {0, 1, 0, 1, 1}},
      {"failures first, between and last", {2, 0, 3, 1, 4, 0, 2, 1, 3}},
      {"failures only", {3, 2, 4}},
  };
  for (const auto& c : streams) {
    for (const std::size_t chunk_rows : {1u, 3u, 8u, 64u}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk_rows));
      ValueTableBuilder got(chunk_rows, false);
      ValueTableBuilder want(chunk_rows, false);
      ASSERT_TRUE(got.takes_walked_rows());
      DecodedValues scratch;
      for (std::size_t i = 0; i < c.stream.size(); ++i) {
        const Message& m = messages[static_cast<std::size_t>(c.stream[i])];
        const auto index = static_cast<std::int32_t>(i);
        auto decoded = decode_uncompressed_values(m.message, tables, m.bits.octets);
        if (decoded) {
          want.begin_message(index, 10 * index, tables);
          want.append(decoded.value());
        }
        got.begin_message(index, 10 * index, tables);
        auto walked = read_uncompressed_rows(m.message, tables, m.bits.octets, scratch, got);
        ASSERT_EQ(walked.ok(), decoded.ok()) << "message " << i;
        if (!walked) {
          EXPECT_EQ(display(walked.error()), display(decoded.error()));
        }
        EXPECT_EQ(got.rows(), want.rows()) << "message " << i;
      }
      const std::vector<ValueChunk> chunks = got.finish();
      expect_same_rows(chunks, want.finish());
      for (const ValueChunk& chunk : chunks) {
        EXPECT_EQ(chunk.meanings.data.find("Manned"), std::string::npos);
      }
    }
  }
}

TEST(ArrowExport, HandsTheChunkBuffersOverWithoutCopying) {
  const TableSet tables = small_tables();
  const struct {
    bool details;
    std::vector<const char*> names;
  } cases[] = {
      {true,
       {"message", "offset", "subset", "position", "descriptor", "name", "unit", "value", "text",
        "meaning"}},
      {false, {"message", "subset", "descriptor", "value", "text", "meaning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details ? "details" : "no details");
    const int columns = c.details ? kValueColumns : kValueColumnsWithoutDetails;
    ASSERT_EQ(c.names.size(), static_cast<std::size_t>(columns));
    const int value_column = columns - 3;
    ValueTableBuilder builder(16, c.details);
    builder.begin_message(0, 0, tables);
    builder.append(two_stations(tables));
    std::vector<ValueChunk> chunks = builder.finish();
    ASSERT_EQ(chunks.size(), 1u);
    const double* values = chunks[0].value.get();

    ArrowArrayStream stream{};
    export_value_stream(std::move(chunks), c.details, &stream);
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, columns);
    for (int i = 0; i < columns; ++i) {
      EXPECT_STREQ(schema.children[i]->name, c.names[static_cast<std::size_t>(i)]);
    }
    EXPECT_STREQ(schema.children[columns - 1]->dictionary->format, "u");
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);

    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    ASSERT_NE(batch.release, nullptr);
    EXPECT_EQ(batch.length, 6);
    ASSERT_EQ(batch.n_children, columns);
    ArrowArray* value = batch.children[value_column];
    EXPECT_EQ(value->null_count, 2);
    EXPECT_EQ(value->buffers[1], values);
    // A consumer may move a child out and release it after the batch.
    ArrowArray moved = *batch.children[value_column + 1];
    batch.children[value_column + 1]->release = nullptr;
    batch.release(&batch);
    EXPECT_EQ(moved.length, 6);
    moved.release(&moved);

    ArrowArray end{};
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
    stream.release(&stream);
    EXPECT_EQ(stream.release, nullptr);
  }
}

}  // namespace
}  // namespace quorvel
