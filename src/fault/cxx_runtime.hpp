// The parts of the C++ runtime that qelt defines itself.
#pragma once

// Defined here (cxx_runtime.cpp), they let an extension link only the language-support part of
// the C++ runtime, statically. Loading the shared C++ library would make an import cost ten
// times what a C module's does.

namespace qelt::detail {

// What the library headers' checks throw in place of std::length_error, std::logic_error or
// std::out_of_range, whose definitions bring in half of the C++ library. Like those, it is no
// internal fault: one that reaches an entry ends the process, reported under the name of the
// standard type it stands for.
struct LibraryError {
  const char* type_name;
};

}  // namespace qelt::detail
