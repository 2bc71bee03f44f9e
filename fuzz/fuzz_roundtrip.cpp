// Writing back what the decoder read: for any message the decoder accepts, its values are
// written again (compressed when the message is, from their raw figures) and the rewrite must
// decode to the very same values and texts. Input layout as fuzz_decode's, in
// fuzz_message_input.hpp (its seeds and dictionary serve here too).
//
// A writer may refuse values its template cannot hold (a figure past its width, which
// compressed increments can reach; a text longer than its element), and must say so with an
// error. It may never find the
// values out of step with the template the decoder read them with, crash, or write data that
// decode to anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/read.hpp"
#include "codec/write_compressed.hpp"
#include "codec/write_uncompressed.hpp"
#include "fuzz_message_input.hpp"

namespace {

const quorvel::TableSet& tables() {
  return fuzz::master_tables();
}

// Errors that only a walk out of step with the decoder's could give: the writer follows the
// program the decoder followed, so the values always line up with it.
bool out_of_step(const quorvel::BufrError& error) {
  const std::string text = quorvel::display(error);
  for (const std::string_view sign :
       {"found a value of descriptor", "has no value left", "left over after its template",
        "differs from subset 1", "bits cannot be written", "subset ends", "subsets where"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool same_value(const quorvel::DecodedValues& a, const quorvel::DecodedValue& x,
                const quorvel::DecodedValues& b, const quorvel::DecodedValue& y) {
  if (x.descriptor != y.descriptor || x.flags != y.flags || x.name != y.name ||
      x.meaning != y.meaning) {
    return false;
  }
  if (x.has_raw() && x.raw != y.raw) return false;
  if (x.has_value() && std::memcmp(&x.raw_value, &y.raw_value, sizeof(double)) != 0) return false;
  return !x.has_text() || quorvel::text_of(a, x) == quorvel::text_of(b, y);
}

// A compressed message is also written straight from the columns of its decode: the octets
// must be those of the walk over its laid-out values whenever that succeeds, and a column whose
// figures outgrow their width must be refused, not written.
void check_columns(const quorvel::BufrMessage& message, const std::vector<std::uint8_t>& section4,
                   const quorvel::Result<std::vector<std::uint8_t>>& from_values) {
  quorvel::ColumnStore columns;
  quorvel::DecodedValues records;
  if (!quorvel::read_compressed_columns(message, tables(), section4, columns, records)) return;
  if (!quorvel::columns_hold_message(columns)) return;
  auto written = quorvel::write_compressed_columns(columns, records);
  if (from_values && (!written || written.value() != from_values.value())) __builtin_trap();
  if (!from_values && written) {
    // Only a figure the values path refuses may differ; what the columns wrote must read back.
    std::vector<std::uint8_t> copy = written.value();
    if (!quorvel::decode_uncompressed_values(message, tables(), copy)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::message_input(data, size);
  if (!input) return 0;
  const quorvel::BufrMessage& message = input->message;
  const std::vector<std::uint8_t>& section4 = input->section4;
  auto decoded = quorvel::decode_uncompressed_values(message, tables(), section4);
  if (!decoded) return 0;
  const quorvel::DecodedValues& values = decoded.value();

  const auto write =
      message.compressed_data ? quorvel::write_compressed : quorvel::write_uncompressed;
  auto written = write(message, tables(), values);
  if (message.compressed_data) check_columns(message, section4, written);
  if (!written) {
    if (out_of_step(written.error())) __builtin_trap();
    return 0;
  }
  // A copy of exactly the written octets, so AddressSanitizer sees any read past the end.
  const std::vector<std::uint8_t> rewritten = written.value();
  auto reread = quorvel::decode_uncompressed_values(message, tables(), rewritten);
  if (!reread) __builtin_trap();
  const quorvel::DecodedValues& back = reread.value();
  if (back.values.size() != values.values.size() || back.subset_ends != values.subset_ends)
    __builtin_trap();
  for (std::size_t i = 0; i < values.values.size(); ++i) {
    if (!same_value(values, values.values[i], back, back.values[i])) __builtin_trap();
  }
  return 0;
}
