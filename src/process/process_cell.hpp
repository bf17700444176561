#pragma once

#include "python/ref.hpp"

#include <type_traits>

namespace qelt {

// An object made on first need and kept for the life of the process. The module runs in one
// interpreter per process (acquire_module refuses every other), so a cell is filled once, under
// that interpreter's lock, and what it keeps (a strong reference, or an immortal object) is never
// released. Constant-initialised and trivially destructible, so that it can be constinit and
// leaves nothing to run at exit; reading it is a plain load.
class ProcessCell {
 public:
  constexpr ProcessCell() noexcept = default;
  ProcessCell(const ProcessCell&) = delete;
  ProcessCell& operator=(const ProcessCell&) = delete;

  // The kept object, borrowed; null until the cell is filled.
  [[nodiscard, gnu::always_inline]] PyObject* get() const noexcept { return object_; }

  // Keeps made unless the cell holds an object already, and returns the kept one, borrowed.
  // Making an object may run Python code that fills the cell first: the first stored wins, and
  // a later one is released.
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
