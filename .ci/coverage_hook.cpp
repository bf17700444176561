// Built into each extension of a coverage build (QELT_COVERAGE). gcov writes an extension's
// counts only when the process exits normally, and each extension links a private copy of
// libgcov, which nothing outside it can reach. So each one hands its own dump function to the
// coverage preload (coverage_preload.cpp), which calls them all before abort, _exit or _Exit
// ends the process. The preload's entry is a weak reference: without the preload it is null
// and nothing happens, and it is undefined here, so the extension still defines no dynamic
// symbol but its init functions.

extern "C" void __gcov_dump();
extern "C" [[gnu::weak, gnu::visibility("default")]] void qelt_coverage_register(void (*dump)());

namespace {

[[gnu::constructor]] void register_dump() {
  if (qelt_coverage_register != nullptr) {
    qelt_coverage_register(&__gcov_dump);
  }
}

}  // namespace
