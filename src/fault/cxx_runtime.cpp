// The C++ runtime's throw helpers and the extension's operator new and delete.
#include "fault/cxx_runtime.hpp"

#include <cstdlib>
#include <new>

// The functions through which the library headers used here throw. The C++ library declares
// them for a program to define. Defined here, they keep the linker from taking the library's
// own and everything those need. They are weak, so that an extension that takes more of the
// library (the test probe's std::runtime_error) gets the library's own, with the rest.
// NOLINTBEGIN(bugprone-std-namespace-modification,bugprone-reserved-identifier,modernize-avoid-variadic-functions)
namespace std {

[[gnu::weak]] void __throw_bad_alloc() { throw bad_alloc(); }

[[gnu::weak]] void __throw_bad_array_new_length() { throw bad_array_new_length(); }

[[gnu::weak]] void __throw_length_error(const char* /*what*/) { throw qelt::detail::LibraryError{"std::length_error"}; }

[[gnu::weak]] void __throw_logic_error(const char* /*what*/) { throw qelt::detail::LibraryError{"std::logic_error"}; }

[[gnu::weak]] void __throw_out_of_range_fmt(const char* /*format*/, ...) {
  throw qelt::detail::LibraryError{"std::out_of_range"};
}

}  // namespace std
// NOLINTEND(bugprone-std-namespace-modification,bugprone-reserved-identifier,modernize-avoid-variadic-functions)

// The extension's operator new and delete: the linker routes its calls of them here (--wrap).
// A program may replace them, as C++ allows: a preloaded allocator, a sanitizer's, or a host
// program built on the shared C++ runtime. Its replacement then serves this code's memory too.
// The program's are looked up weakly, where the loader looks up any symbol, and are null when
// it has none; the statically linked runtime would otherwise hide them. Without them, memory
// comes from malloc, as the C++ runtime's own operator new takes it.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming): the linker's names.
extern "C" {

[[gnu::weak]] void* __real__Znwm(std::size_t size);
[[gnu::weak]] void __real__ZdlPv(void* block) noexcept;

[[gnu::visibility("hidden")]] void* __wrap__Znwm(std::size_t size) {
  // Both or neither: a block must go back to the delete of the new that gave it.
  if (__real__Znwm != nullptr && __real__ZdlPv != nullptr) {
    return __real__Znwm(size);
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

[[gnu::visibility("hidden")]] void __wrap__ZdlPv(void* block) noexcept {
  if (__real__Znwm != nullptr && __real__ZdlPv != nullptr) {
    __real__ZdlPv(block);
  } else {
    std::free(block);
  }
}

}  // extern "C"
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)
