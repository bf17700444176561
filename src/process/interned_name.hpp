// InternedName, an attribute name interned once and kept for the life of the process.
#pragma once

#include "process/process_cell.hpp"
#include "python/ref.hpp"

namespace qelt {

// An interned attribute name, made on first use and kept for the life of the process.
class InternedName {
 public:
  // The name's text, NUL-terminated: a literal.
  constexpr explicit InternedName(const char* text) noexcept : text_(text) {}
  InternedName(const InternedName&) = delete;
  InternedName& operator=(const InternedName&) = delete;

  // A new reference to the one interned object.
  [[nodiscard]] Ref get();

 private:
  const char* text_;
  ProcessCell cell_;
};

}  // namespace qelt
