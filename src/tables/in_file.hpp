// Table entries carried by the data of a message of data category 11 ("BUFR tables, complete
// replacement or update"): the Table A, B and D entries of files that describe themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tables/table_set.hpp"

namespace quorvel {

// One decoded value of a table message, in data order: its descriptor and its text (empty for
// a value without one, such as a replication factor). Borrowed from the caller's decode.
struct InFileValue {
  std::uint32_t code = 0;
  std::string_view text;
};

// The 64 characters that name an in-file entry (two 32-character lines of 000013/000014 or of
// 000002/000003, or the 205064 text of a Table D entry), split as NCEP writes them: a mnemonic
// of at most 8 characters in columns 1 to 8, then the description. A text whose first 8
// columns are not one word followed by a blank has no mnemonic; all of it is the description.
EntryTitle split_title(std::string_view text);

// The entries one table message defines, each kind in data order.
struct InFileTables {
  std::vector<TableAEntry> table_a;
  std::vector<ElementDefinition> elements;
  std::vector<SequenceDefinition> sequences;
  std::vector<EntryTitle> sequence_titles;  // one per sequence, in the same order
};

// The entries of the values of one table message, read by the elements of class 00 of FM 94
// Table B that define them (as Table D's sequences 300002 to 300010 group them): 000001-000003 a
// Table A entry; 000010-000012 the F, X and Y of a Table B entry (000013-000020 follow) or of a
// Table D entry (an optional 205064 title, then one 000030 per member). Every other value is
// passed over. Fails with Parse naming the entry ("Table B entry 012004 (T2MS): width \"1x\" is
// not a number") for a number, code, scale, reference or width that is not digits, or a
// descriptor part out of range.
Result<InFileTables> read_in_file_tables(std::span<const InFileValue> values);

// A table set of exactly the entries of `in_file`.
TableSet in_file_table_set(const InFileTables& in_file);

// Checks the Table D entries of `in_file` (the set of one table message, or of a block of
// them, whose entries may refer to each other across messages): Parse naming the entry, the
// first by code, when a member is a descriptor that neither `in_file` nor `known` defines, or
// when a sequence contains itself, directly or through other sequences of either.
Result<void> check_in_file_sequences(const TableSet& in_file, const TableSet& known);

}  // namespace quorvel
