#include "codec/write_uncompressed.hpp"

#include <memory>

#include "base/bit_writer.hpp"
#include "codec/write_walk.hpp"
#include "tables/expand.hpp"

namespace quorvel {

namespace {

using write_detail::ValuePlace;

// Writes one subset's values one after the other, each in its element's width.
class SubsetLayout {
 public:
  // The decoder reads a factor like any element, associated field included.
  static constexpr bool kFactorAssociatedField = true;

  SubsetLayout(BitWriter& writer, const DecodedValues& input) : writer_(writer), input_(input) {}

  // Starts subset `subset` (from 0), whose values end before `end`.
  void begin_subset(std::uint32_t subset, std::size_t end) {
    subset_ = subset;
    first_ = next_;
    end_ = end;
  }
  std::size_t next() const { return next_; }

  ValuePlace place(std::uint32_t code) const { return {subset_, next_ - first_, code}; }

  Result<void> take(std::uint32_t code) {
    if (next_ >= end_) return write_detail::values_run_out(place(code));
    const DecodedValue& value = input_.values[next_];
    if (value.descriptor != code)
      return write_detail::unexpected_value(place(code), value.descriptor);
    return {};
  }

  Result<void> write_numeric(const NumericEncoding& encoding, std::uint32_t code) {
    auto figure = write_detail::numeric_figure(input_.values[next_], encoding, place(code), false);
    if (!figure) return std::move(figure).error();
    // A missing value is all ones (numeric_figure allows it only where that means missing).
    writer_.write_u64(figure.value().value_or(all_ones(encoding.width)), encoding.width);
    return {};
  }

  Result<void> write_text(unsigned width, std::uint32_t code) {
    const std::size_t octet_count = (width + 7) / 8;
    std::uint8_t octets[8192];  // ceil(65535 / 8)
    auto filled = write_detail::text_octets(input_, input_.values[next_], width, place(code),
                                            std::span<std::uint8_t>(octets, octet_count));
    if (!filled) return filled;
    writer_.write_octets(std::span<const std::uint8_t>(octets, octet_count), width);
    return {};
  }

  Result<void> write_associated(std::uint8_t width) {
    auto figure =
        write_detail::associated_figure(input_.values[next_], width, place(kAssociatedFieldCode));
    if (!figure) return std::move(figure).error();
    writer_.write_u64(figure.value(), width);
    return {};
  }

  Result<std::uint64_t> write_new_reference(std::uint8_t width) {
    auto figure = write_detail::reference_figure(input_.values[next_], width,
                                                 place(reference_definition_code(width)));
    if (!figure) return figure;
    writer_.write_u64(figure.value(), width);
    return figure;
  }

  void advance() { ++next_; }

  // As the decoder counts: character data give no count, so no pass.
  Result<std::uint64_t> replication_count(bool character) const {
    if (character) return std::uint64_t{0};
    return quorvel::replication_count(write_detail::number_of(input_.values[next_]));
  }

  // A missing 0-31-031 value adds no entry, as the decoder reads it.
  std::optional<std::uint8_t> bitmap_entry() const {
    if (const auto number = write_detail::number_of(input_.values[next_]))
      return quorvel::bitmap_entry(*number);
    return std::nullopt;
  }

 private:
  BitWriter& writer_;
  const DecodedValues& input_;
  std::size_t next_ = 0;   // the value to write next
  std::size_t first_ = 0;  // the current subset's first value
  std::size_t end_ = 0;    // just past the current subset's values
  std::uint32_t subset_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> write_uncompressed(const BufrMessage& message,
                                                     const TableSet& tables,
                                                     const DecodedValues& values) {
  if (values.subset_ends.size() != message.number_of_subsets)
    return write_detail::subset_count_differs(values.subset_ends.size(), message.number_of_subsets);
  const std::shared_ptr<const DescriptorProgram> program =
      program_for(tables, message.unexpanded_descriptors);
  BitWriter writer;
  // Most data take a few octets per value.
  writer.reserve_octets(values.values.size() * 2 + 16);
  ValueCodingState state;
  WalkBudget budget = write_detail::write_budget(values);
  SubsetLayout layout(writer, values);
  write_detail::WriteWalk<SubsetLayout> walk{*program, state, budget, layout};
  const Block& list = program->blocks[0];
  for (std::uint32_t subset = 0; subset < message.number_of_subsets; ++subset) {
    const std::size_t end = values.subset_ends[subset];
    if (end < layout.next() || end > values.values.size())
      return write_detail::subset_ends_out_of_order();
    layout.begin_subset(subset, end);
    reset_for_subset(state, 0);
    auto walked = write_detail::walk_range(walk, list.begin, list.end, 0);
    if (!walked) return std::move(walked).error();
    if (layout.next() != end) return write_detail::values_left_over(subset, end - layout.next());
  }
  writer.pad_to_octet();
  return writer.take();
}

}  // namespace quorvel
