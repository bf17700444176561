#pragma once

// The parts of the C++ runtime that this project defines itself, so that an extension links
// only the language-support part of the runtime, statically (cxx_runtime.cpp): loading the
// shared C++ library would cost an import ten times what a C module's costs.

namespace qelt::detail {

// What the library headers' checks throw where the C++ library would throw std::length_error,
// std::logic_error or std::out_of_range, whose definitions bring in half of that library. Like
// those, no internal fault: one that reaches an entry ends the process, reported under the name
// of the standard type it stands for.
struct LibraryError {
  const char* type_name;
};

}  // namespace qelt::detail
