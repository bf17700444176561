// Makes chosen calls of operator new fail, so that tests can show what native code does when
// it runs out of memory. Preloaded (LD_PRELOAD) into a test's child interpreter, it stands in
// for every replaceable form of operator new: each call is counted while the shim is armed,
// the chosen ones throw std::bad_alloc (the nothrow forms return null), and every other call
// goes on to the operator new it displaced, so that a sanitizer's allocator still sees every
// block. Inert until armed; Python arms it through ctypes. It also stands in for operator
// delete, only to count the blocks that are live, so that tests can see native leaks.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace {

constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

std::atomic<bool> armed{false};
std::atomic<std::size_t> calls{0};
// Blocks that operator new gave and operator delete has not taken back, armed or not.
std::atomic<std::ptrdiff_t> live_blocks{0};
std::atomic<std::size_t> fail_from{never};
std::atomic<std::size_t> fail_until{never};

// Set while a call goes on to the displaced operator new or delete, whose forms call one
// another (new[] calls new, nothrow calls the throwing form): each call from the program
// counts once.
thread_local bool forwarding = false;

// Counts the call; true when it is to fail.
bool counted_fails() noexcept {
  if (forwarding || !armed.load(std::memory_order_relaxed)) {
    return false;
  }
  const std::size_t number = calls.fetch_add(1, std::memory_order_relaxed);
  return number >= fail_from.load(std::memory_order_relaxed) && number < fail_until.load(std::memory_order_relaxed);
}

class Forwarding {
 public:
  Forwarding() noexcept : outer_(forwarding) { forwarding = true; }
  ~Forwarding() { forwarding = outer_; }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

 private:
  bool outer_;
};

// The form of operator new that the shim displaced: the next one in the lookup order, the
// sanitizer's or the C++ runtime's own.
template <class Signature>
Signature* displaced(const char* symbol) noexcept {
  return reinterpret_cast<Signature*>(dlsym(RTLD_NEXT, symbol));
}

void count_live(void* block, std::ptrdiff_t change) noexcept {
  if (block != nullptr && !forwarding) {
    live_blocks.fetch_add(change, std::memory_order_relaxed);
  }
}

// What a form of operator new does with a call that is to fail: the plain forms throw, the
// nothrow forms return null.
enum class OnFailure : bool { throw_bad_alloc, return_null };

// Counts the call, fails it if it is chosen, and otherwise goes on to the displaced form. The
// arguments take their types from that form.
template <OnFailure on_failure, class... Arguments>
void* allocate(void* (*next)(Arguments...),
               std::type_identity_t<Arguments>... arguments) noexcept(on_failure == OnFailure::return_null) {
  if (counted_fails()) {
    if constexpr (on_failure == OnFailure::throw_bad_alloc) {
      throw std::bad_alloc();
    } else {
      return nullptr;
    }
  }
  void* block = nullptr;
  {
    const Forwarding guard;
    block = next(arguments...);
  }
  count_live(block, 1);
  return block;
}

template <class... Arguments>
void deallocate(void (*next)(void*, Arguments...), void* block, std::type_identity_t<Arguments>... arguments) noexcept {
  count_live(block, -1);
  const Forwarding guard;
  next(block, arguments...);
}

using Plain = void*(std::size_t);
using Aligned = void*(std::size_t, std::align_val_t);
using PlainNothrow = void*(std::size_t, const std::nothrow_t&) noexcept;
using AlignedNothrow = void*(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept;
using Delete = void(void*) noexcept;
using SizedDelete = void(void*, std::size_t) noexcept;
using AlignedDelete = void(void*, std::align_val_t) noexcept;
using SizedAlignedDelete = void(void*, std::size_t, std::align_val_t) noexcept;
using NothrowDelete = void(void*, const std::nothrow_t&) noexcept;
using AlignedNothrowDelete = void(void*, std::align_val_t, const std::nothrow_t&) noexcept;

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

[[gnu::visibility("default")]] void* operator new(std::size_t size) {
  static Plain* const next = displaced<Plain>("_Znwm");
  return allocate<OnFailure::throw_bad_alloc>(next, size);
}

[[gnu::visibility("default")]] void* operator new[](std::size_t size) {
  static Plain* const next = displaced<Plain>("_Znam");
  return allocate<OnFailure::throw_bad_alloc>(next, size);
}

[[gnu::visibility("default")]] void* operator new(std::size_t size, std::align_val_t alignment) {
  static Aligned* const next = displaced<Aligned>("_ZnwmSt11align_val_t");
  return allocate<OnFailure::throw_bad_alloc>(next, size, alignment);
}

[[gnu::visibility("default")]] void* operator new[](std::size_t size, std::align_val_t alignment) {
  static Aligned* const next = displaced<Aligned>("_ZnamSt11align_val_t");
  return allocate<OnFailure::throw_bad_alloc>(next, size, alignment);
}

[[gnu::visibility("default")]] void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  static PlainNothrow* const next = displaced<PlainNothrow>("_ZnwmRKSt9nothrow_t");
  return allocate<OnFailure::return_null>(next, size, tag);
}

[[gnu::visibility("default")]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  static PlainNothrow* const next = displaced<PlainNothrow>("_ZnamRKSt9nothrow_t");
  return allocate<OnFailure::return_null>(next, size, tag);
}

[[gnu::visibility("default")]] void* operator new(std::size_t size, std::align_val_t alignment,
                                                  const std::nothrow_t& tag) noexcept {
  static AlignedNothrow* const next = displaced<AlignedNothrow>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return allocate<OnFailure::return_null>(next, size, alignment, tag);
}

[[gnu::visibility("default")]] void* operator new[](std::size_t size, std::align_val_t alignment,
                                                    const std::nothrow_t& tag) noexcept {
  static AlignedNothrow* const next = displaced<AlignedNothrow>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return allocate<OnFailure::return_null>(next, size, alignment, tag);
}

[[gnu::visibility("default")]] void operator delete(void* block) noexcept {
  static Delete* const next = displaced<Delete>("_ZdlPv");
  deallocate(next, block);
}

[[gnu::visibility("default")]] void operator delete[](void* block) noexcept {
  static Delete* const next = displaced<Delete>("_ZdaPv");
  deallocate(next, block);
}

[[gnu::visibility("default")]] void operator delete(void* block, std::size_t size) noexcept {
  static SizedDelete* const next = displaced<SizedDelete>("_ZdlPvm");
  deallocate(next, block, size);
}

[[gnu::visibility("default")]] void operator delete[](void* block, std::size_t size) noexcept {
  static SizedDelete* const next = displaced<SizedDelete>("_ZdaPvm");
  deallocate(next, block, size);
}

[[gnu::visibility("default")]] void operator delete(void* block, std::align_val_t alignment) noexcept {
  static AlignedDelete* const next = displaced<AlignedDelete>("_ZdlPvSt11align_val_t");
  deallocate(next, block, alignment);
}

[[gnu::visibility("default")]] void operator delete[](void* block, std::align_val_t alignment) noexcept {
  static AlignedDelete* const next = displaced<AlignedDelete>("_ZdaPvSt11align_val_t");
  deallocate(next, block, alignment);
}

[[gnu::visibility("default")]] void operator delete(void* block, std::size_t size,
                                                    std::align_val_t alignment) noexcept {
  static SizedAlignedDelete* const next = displaced<SizedAlignedDelete>("_ZdlPvmSt11align_val_t");
  deallocate(next, block, size, alignment);
}

[[gnu::visibility("default")]] void operator delete[](void* block, std::size_t size,
                                                      std::align_val_t alignment) noexcept {
  static SizedAlignedDelete* const next = displaced<SizedAlignedDelete>("_ZdaPvmSt11align_val_t");
  deallocate(next, block, size, alignment);
}

[[gnu::visibility("default")]] void operator delete(void* block, const std::nothrow_t& tag) noexcept {
  static NothrowDelete* const next = displaced<NothrowDelete>("_ZdlPvRKSt9nothrow_t");
  deallocate(next, block, tag);
}

[[gnu::visibility("default")]] void operator delete[](void* block, const std::nothrow_t& tag) noexcept {
  static NothrowDelete* const next = displaced<NothrowDelete>("_ZdaPvRKSt9nothrow_t");
  deallocate(next, block, tag);
}

[[gnu::visibility("default")]] void operator delete(void* block, std::align_val_t alignment,
                                                    const std::nothrow_t& tag) noexcept {
  static AlignedNothrowDelete* const next = displaced<AlignedNothrowDelete>("_ZdlPvSt11align_val_tRKSt9nothrow_t");
  deallocate(next, block, alignment, tag);
}

[[gnu::visibility("default")]] void operator delete[](void* block, std::align_val_t alignment,
                                                      const std::nothrow_t& tag) noexcept {
  static AlignedNothrowDelete* const next = displaced<AlignedNothrowDelete>("_ZdaPvSt11align_val_tRKSt9nothrow_t");
  deallocate(next, block, alignment, tag);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)

// Counts every call of operator new from now on, from 0, and fails those numbered first up to,
// not including, end (SIZE_MAX: no end; first SIZE_MAX: none).
extern "C" [[gnu::visibility("default")]] void qelt_new_shim_arm(std::size_t first, std::size_t end) noexcept {
  calls.store(0);
  fail_from.store(first);
  fail_until.store(end);
  armed.store(true);
}

// Stops counting and failing; returns how many calls were counted.
extern "C" [[gnu::visibility("default")]] std::size_t qelt_new_shim_disarm() noexcept {
  armed.store(false);
  return calls.load();
}

// How many blocks operator new has given that operator delete has not taken back.
extern "C" [[gnu::visibility("default")]] std::ptrdiff_t qelt_new_shim_live_blocks() noexcept {
  return live_blocks.load();
}
