#pragma once

#include "boundary/process_cell.hpp"
#include "boundary/ref.hpp"

#include <string_view>

namespace qelt {

// An interned attribute name, made on first use and kept for the life of the process.
class InternedName {
 public:
  constexpr explicit InternedName(std::string_view text) noexcept : text_(text) {}
  InternedName(const InternedName&) = delete;
  InternedName& operator=(const InternedName&) = delete;

  // A new reference to the one interned object.
  [[nodiscard]] Ref get();

 private:
  std::string_view text_;
  ProcessCell cell_;
};

}  // namespace qelt
