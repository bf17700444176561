// Preloaded (LD_PRELOAD) into the test run of .ci/coverage and every process it starts: stands
// in for abort, _exit and _Exit, and first writes the gcov counts of every coverage-built
// extension loaded, which register their dump functions here as they load
// (coverage_hook.cpp). Without it the counts of a child that ends after a fault report, or of
// a forked child that leaves by os._exit, would be lost.
// It takes nothing of the C++ runtime, so that it brings no operator new into those processes.

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace {

using Dump = void (*)();
// Far more than the extensions one process loads (qelt and the probe).
std::array<std::atomic<Dump>, 16> dumps{};
std::atomic<std::size_t> registered{0};

void dump_all() noexcept {
  for (auto& dump : dumps) {
    if (const Dump found = dump.load(); found != nullptr) {
      found();
    }
  }
}

template <class Signature>
Signature* displaced(const char* symbol) noexcept {
  return reinterpret_cast<Signature*>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] void qelt_coverage_register(Dump dump) {
  if (const std::size_t slot = registered.fetch_add(1); slot < dumps.size()) {
    dumps[slot].store(dump);
  }
}

[[noreturn, gnu::visibility("default")]] void abort() noexcept {
  dump_all();
  displaced<void()>("abort")();
  __builtin_unreachable();
}

[[noreturn, gnu::visibility("default")]] void _exit(int status) {
  dump_all();
  displaced<void(int)>("_exit")(status);
  __builtin_unreachable();
}

[[noreturn, gnu::visibility("default")]] void _Exit(int status) noexcept {
  dump_all();
  displaced<void(int)>("_Exit")(status);
  __builtin_unreachable();
}
}
