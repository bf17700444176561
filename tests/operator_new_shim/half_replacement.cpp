// A program's replacement of only one of operator new and operator delete, preloaded into a
// child interpreter that has no C++ runtime of its own, so that the other one exists nowhere.
// Built twice: with QELT_REPLACES_NEW, an operator new whose blocks free() cannot take back (they
// start inside a block of malloc's); otherwise an operator delete that ends the process, for
// blocks it never gave. Either counts its calls. Needs nothing of the C++ runtime.

#include <cstddef>
#include <cstdlib>

namespace {

std::size_t calls = 0;

}  // namespace

#ifdef QELT_REPLACES_NEW

// Sixteen bytes in, which keeps malloc's alignment.
constexpr std::size_t offset = 16;

[[gnu::visibility("default")]] void* operator new(std::size_t size) {
  ++calls;
  auto* block = static_cast<unsigned char*>(std::malloc(size + offset));
  if (block == nullptr) {
    std::abort();
  }
  return block + offset;
}

#else

[[gnu::visibility("default")]] void operator delete(void* /*block*/) noexcept {
  ++calls;
  std::abort();
}

#endif

// How many times the replacement was called.
extern "C" [[gnu::visibility("default")]] std::size_t qelt_half_replacement_calls() noexcept { return calls; }
