// The compressed data walk. Placeholder until the column-by-column walk lands.
#include "data/walk.hpp"

namespace quorvel {

Result<DecodedValues> decode_compressed_values(const BufrMessage&, const TableSet&, OctetView) {
  return BufrError::parse("compressed data are not supported yet");
}

}  // namespace quorvel
