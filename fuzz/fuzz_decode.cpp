// Decoding arbitrary section 3 descriptors and section 4 data, uncompressed and compressed,
// against a real master table set (input layout in fuzz_message_input.hpp). fuzz_decode.dict
// lists the operator, bitmap and replication
// descriptors, so mutations reach 222000/236000/237000 bitmaps, 204YYY fields, factors, 203YYY
// new reference values, 205YYY texts, 206YYY local widths and 221YYY data not present.
//
// A decode that succeeds must hand back records the binding can convert blindly: within the
// value cap, every name set, every text inside the pool, a meaning exactly when flagged.
//
// The same message is also written as table rows the way read_table writes them: by the walk
// itself (uncompressed) or from the columns (compressed, with the detail columns when flag bit
// 0x80 is set), a small message in chunks of 1 to 32 rows (flag bits 0x1F). Those rows must be,
// cell for cell, the rows of the decoded records appended one by one; a message that fails must
// fail there too and leave no row behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/columns.hpp"
#include "codec/read.hpp"
#include "codec/rules.hpp"
#include "columnar/chunk_memory.hpp"
#include "columnar/dump_text.hpp"
#include "columnar/read_rows.hpp"
#include "columnar/value_table.hpp"
#include "fuzz_message_input.hpp"

namespace {

const quorvel::TableSet& tables() {
  return fuzz::master_tables();
}

bool bit(const std::uint8_t* bitmap, std::size_t row) {
  return ((bitmap[row / 8] >> (row & 7)) & 1) != 0;
}

template <typename T>
bool same_cells(const T* got, const T* want, std::size_t rows) {
  return rows == 0 || std::memcmp(got, want, rows * sizeof(T)) == 0;
}

// Every cell of two builders' chunks, whatever is in the buffers of null rows' values.
bool same_rows(const std::vector<quorvel::ValueChunk>& got,
               const std::vector<quorvel::ValueChunk>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const quorvel::ValueChunk& g = got[i];
    const quorvel::ValueChunk& w = want[i];
    const std::size_t rows = g.rows;
    if (rows != w.rows || g.details != w.details || g.value_nulls != w.value_nulls ||
        g.text_nulls != w.text_nulls || g.meaning_nulls != w.meaning_nulls ||
        g.meanings.data != w.meanings.data || g.names.data != w.names.data ||
        g.units.data != w.units.data || g.text_data != w.text_data) {
      return false;
    }
    if (!same_cells(g.message.get(), w.message.get(), rows) ||
        !same_cells(g.subset.get(), w.subset.get(), rows) ||
        !same_cells(g.descriptor.get(), w.descriptor.get(), rows) ||
        !same_cells(g.text_offsets.get(), w.text_offsets.get(), rows + 1) ||
        !same_cells(g.meaning.get(), w.meaning.get(), rows)) {
      return false;
    }
    if (g.details && (!same_cells(g.offset.get(), w.offset.get(), rows) ||
                      !same_cells(g.position.get(), w.position.get(), rows) ||
                      !same_cells(g.name.get(), w.name.get(), rows) ||
                      !same_cells(g.unit.get(), w.unit.get(), rows))) {
      return false;
    }
    for (std::size_t row = 0; row < rows; ++row) {
      const bool valid = bit(g.value_valid.get(), row);
      if (valid != bit(w.value_valid.get(), row) ||
          bit(g.text_valid.get(), row) != bit(w.text_valid.get(), row) ||
          bit(g.meaning_valid.get(), row) != bit(w.meaning_valid.get(), row)) {
        return false;
      }
      if (valid && std::memcmp(&g.value[row], &w.value[row], sizeof(double)) != 0) return false;
    }
  }
  return true;
}

// What decode_uncompressed_values does, except that a failed decode still tells how many values
// its walk reported before it stopped (the sink keeps them: RecordSink forgets nothing on
// roll_back). A compressed message reports none until its walk has succeeded.
struct Decode {
  quorvel::Result<void> read;
  quorvel::DecodedValues values;
};

Decode decode(const quorvel::BufrMessage& message, const std::vector<std::uint8_t>& section4) {
  quorvel::DecodeScratch scratch;
  quorvel::RecordSink sink(scratch.records, true);
  auto read = quorvel::decode_into(message, tables(), section4, scratch, sink);
  return {.read = std::move(read), .values = std::move(scratch.records)};
}

// The rows read_table writes for `message`, against those of `decoded` (its records, when the
// decode succeeded) appended one by one.
void check_rows(const quorvel::BufrMessage& message, const std::vector<std::uint8_t>& section4,
                const Decode& decoded, std::uint8_t flags) {
  // At most about 64 chunks: every chunk gets a copy of the dictionaries, and an input cut into
  // chunks of a few rows was mostly copies (half of each run at 1,024 chunks). A small message
  // still crosses a boundary every 1 to 32 rows. Operator markers take no bits, so what counts
  // is the values the walk reached (up to its floor of five million), not the octets of section
  // 4, and that holds for a failed walk too: its rows are written, in chunks, until it fails.
  const std::size_t values = decoded.values.values.size();
  const std::size_t chunk_rows = std::max<std::size_t>((flags & 0x1F) + 1, values / 64);
  const bool details = message.compressed_data && (flags & 0x80) != 0;
  quorvel::ValueTableBuilder got(chunk_rows, details);
  quorvel::DecodeScratch scratch;
  const bool read =
      quorvel::read_message_rows(message, tables(), section4, 0, 0, scratch, got).ok();
  if (read != decoded.read.ok()) __builtin_trap();
  if (!read) {
    if (got.rows() != 0) __builtin_trap();
    return;
  }
  quorvel::ValueTableBuilder want(chunk_rows, details);
  want.begin_message(0, 0, tables());
  want.append(decoded.values);
  if (got.rows() != want.rows() || got.rows() != decoded.values.values.size()) __builtin_trap();
  if (!same_rows(got.finish(), want.finish())) __builtin_trap();
}

std::string dump_text(const quorvel::DumpedMessage& message) {
  std::string text;
  const quorvel::DumpSink sink{.context = &text,
                               .write =
                                   [](void* context, std::string_view slice) {
                                     static_cast<std::string*>(context)->append(slice);
                                     return true;
                                   },
                               .slice_lines = 64};
  if (!quorvel::write_dump(std::span(&message, 1), {}, sink)) __builtin_trap();
  return text;
}

// dump shows a compressed message of several subsets from the columns of its decode, not laid
// out: its text must be that of the laid-out values.
void check_dump(const quorvel::BufrMessage& message, const std::vector<std::uint8_t>& section4,
                const quorvel::DecodedValues& values) {
  quorvel::DecodeScratch scratch;
  if (!quorvel::decode_keeping_columns(message, tables(), section4, scratch)) __builtin_trap();
  if (scratch.columns.subsets < 2) return;
  const std::string laid_out = dump_text(
      {.values = &values, .tables = &tables(), .compressed = true, .head = "# message\n"});
  const std::string from_columns = dump_text({.values = &scratch.records,
                                              .columns = &scratch.columns,
                                              .tables = &tables(),
                                              .compressed = true,
                                              .head = "# message\n"});
  if (from_columns != laid_out) __builtin_trap();
}

}  // namespace

// Table chunks take their large buffers from a process-wide pool of released ones, which keeps
// up to 128 MB resident and a gigabyte more lazily freed: pages the kernel takes back only when
// memory runs short, so they count as resident meanwhile. Inputs whose operators give a million
// values with no data need close to 2 GB under ASan, and with the pool full beside them the
// fuzzer passed its 3 GB limit. A small pool still serves the small inputs that are most runs;
// without any, mapping every buffer afresh took half of each run.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  quorvel::set_chunk_memory_limit(std::size_t{16} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::message_input(data, size);
  if (!input) return 0;
  const quorvel::BufrMessage& message = input->message;
  const std::vector<std::uint8_t>& section4 = input->section4;
  const Decode decoded = decode(message, section4);
  check_rows(message, section4, decoded, input->flags);
  if (!decoded.read) return 0;
  const quorvel::DecodedValues& values = decoded.values;
  if (values.values.size() > quorvel::walk_budget(section4).max_values) __builtin_trap();
  if (message.number_of_subsets == 0 && !values.values.empty()) __builtin_trap();
  for (const quorvel::DecodedValue& value : values.values) {
    if (value.name == nullptr) __builtin_trap();
    if (value.has_meaning() != (value.meaning != nullptr)) __builtin_trap();
    if (value.has_text() &&
        std::uint64_t{value.text_offset} + value.text_length > values.text_pool.size()) {
      __builtin_trap();
    }
  }
  if (message.compressed_data) check_dump(message, section4, values);
  return 0;
}
