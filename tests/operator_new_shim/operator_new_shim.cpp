// Makes chosen calls of operator new fail, so that tests can show what native code does when
// it runs out of memory. Preloaded (LD_PRELOAD) into a test's child interpreter, it stands in
// for every replaceable form of operator new: each call is counted while the shim is armed,
// the chosen ones throw std::bad_alloc (the nothrow forms return null), and every other call
// goes on to the operator new it displaced, so that a sanitizer's allocator still sees every
// block. Inert until armed; Python arms it through ctypes. It also stands in for operator
// delete, to count the blocks that are live, so that tests can see native leaks, and, when
// asked, to hold deleted blocks back filled with a pattern, so that tests can see a block
// written after it was deleted.

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>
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

// The deleted blocks held back, each filled with the pattern, while holding is on. Each form
// of operator new takes its blocks from malloc, or from the sanitizer's malloc, either of which
// says how large a block is. Only the blocks of the plain forms are held, and they go back to
// the plain operator delete that the shim displaced; beyond the capacity, at once.
constexpr unsigned char deleted_pattern = 0xdb;
std::atomic<bool> holding{false};
std::mutex held_lock;
std::array<void*, 4096> held{};
std::size_t held_count = 0;

bool held_back(void* block) noexcept {
  if (block == nullptr || !holding.load(std::memory_order_relaxed)) {
    return false;
  }
  const std::scoped_lock lock(held_lock);
  if (held_count == held.size()) {
    return false;
  }
  std::memset(block, deleted_pattern, malloc_usable_size(block));
  held[held_count++] = block;
  return true;
}

template <class... Arguments>
void deallocate(void (*next)(void*, Arguments...), void* block, std::type_identity_t<Arguments>... arguments) noexcept {
  count_live(block, -1);
  const Forwarding guard;
  next(block, arguments...);
}

// The plain forms, which the blocks of the plain operator new go back to, may hold them back.
template <class... Arguments>
void deallocate_plain(void (*next)(void*, Arguments...), void* block,
                      std::type_identity_t<Arguments>... arguments) noexcept {
  if (!forwarding && held_back(block)) {
    count_live(block, -1);
    return;
  }
  deallocate(next, block, arguments...);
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
  deallocate_plain(next, block);
}

[[gnu::visibility("default")]] void operator delete[](void* block) noexcept {
  static Delete* const next = displaced<Delete>("_ZdaPv");
  deallocate(next, block);
}

[[gnu::visibility("default")]] void operator delete(void* block, std::size_t size) noexcept {
  static SizedDelete* const next = displaced<SizedDelete>("_ZdlPvm");
  deallocate_plain(next, block, size);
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

// Holds every block deleted from now on, filled with a pattern, rather than freeing it.
extern "C" [[gnu::visibility("default")]] void qelt_new_shim_hold_deleted() noexcept { holding.store(true); }

// Stops holding deleted blocks and frees those held; returns how many of them were written
// after they were deleted.
extern "C" [[gnu::visibility("default")]] std::size_t qelt_new_shim_release_held() noexcept {
  holding.store(false);
  static Delete* const next = displaced<Delete>("_ZdlPv");
  const std::scoped_lock lock(held_lock);
  const Forwarding guard;
  std::size_t written = 0;
  for (void* block : std::span(held).first(held_count)) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    const bool intact = std::all_of(bytes, bytes + malloc_usable_size(block),
                                    [](unsigned char byte) { return byte == deleted_pattern; });
    written += intact ? 0U : 1U;
    next(block);
  }
  held_count = 0;
  return written;
}
