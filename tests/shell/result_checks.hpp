#pragma once
// What the tests compare of a Result: its failure text, or nothing when it succeeded.
#include "common/result.hpp"

#include <optional>
#include <string>

namespace korvel {

template <typename T>
std::optional<std::string> failure_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace korvel
