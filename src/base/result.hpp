// Result<T>: a value or a BufrError, returned by every fallible function of the core.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "base/bufr_error.hpp"

namespace quorvel {

// Holds exactly one alternative: index 0 the value, index 1 the error; ok() only reads which one.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit so that a function returning Result<T> can simply `return value;` or `return error;`.
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(BufrError error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition ok(): on an error, std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  // On an rvalue Result the value is moved out of the variant.
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  const BufrError& error() const& { return std::get<1>(state_); }
  BufrError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, BufrError> state_;
};

// Success carries nothing, so only an optional error is stored, and a default-constructed
// Result<void> is ok.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(BufrError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Precondition !ok(): this dereferences the optional.
  const BufrError& error() const& { return *error_; }
  BufrError&& error() && { return std::move(*error_); }

 private:
  std::optional<BufrError> error_;
};

}  // namespace quorvel
