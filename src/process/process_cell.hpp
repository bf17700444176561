// ProcessCell, an object made on first need and kept for the life of the process.
#pragma once

#include "python/ref.hpp"

#include <type_traits>

namespace qelt {

// An object made on first need and kept for the life of the process. The module runs in one
// interpreter per process (acquire_module refuses the others), so a cell is filled once, under
// that interpreter's lock. What it keeps, a strong reference or an immortal object, is never
// released. The cell is constant-initialised and trivially destructible: it can be constinit,
// nothing of it runs at exit, and reading it is a plain load.
class ProcessCell {
 public:
  constexpr ProcessCell() noexcept = default;
  ProcessCell(const ProcessCell&) = delete;
  ProcessCell& operator=(const ProcessCell&) = delete;

  // The kept object, borrowed; null until the cell is filled.
  [[nodiscard, gnu::always_inline]] PyObject* get() const noexcept { return object_; }

  // Keeps made unless the cell already holds an object, and returns the kept one, borrowed.
  // Making the object may have run Python code that filled the cell first. The first stored
  // wins, and a later one is released.
  PyObject* fill(Ref made) noexcept {
    if (object_ == nullptr) {
      object_ = made.release();
    }
    return object_;
  }

 private:
  PyObject* object_ = nullptr;
};

static_assert(std::is_trivially_destructible_v<ProcessCell>);

}  // namespace qelt
