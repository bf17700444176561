// Raising internal faults, and the reports written when one is raised or escapes.
#include "fault/fault.hpp"

#include "fault/compatibility_texts.hpp"
#include "fault/cxx_runtime.hpp"

#include <cxxabi.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace qelt {
namespace {

constexpr std::string_view non_text_payload_message = "native code faulted with a payload that is not text";

// The calling thread's name and id, through calls that every glibc has. pthread_getname_np
// and gettid need glibc 2.34 and 2.30, which would keep the wheel from older systems.
std::string thread_description() {
  std::array<char, 16> name{};  // the kernel's limit, its NUL included
  std::string description = "thread '";
  if (::prctl(PR_GET_NAME, name.data()) == 0) {
    description += name.data();
  }
  description += "' (id ";
  description += std::to_string(::syscall(SYS_gettid));
  description += ")";
  return description;
}

// How the C++ runtime records the exceptions a thread is handling: the Itanium C++ ABI's
// __cxa_eh_globals and __cxa_exception, which no installed header of libstdc++ declares. Only
// the layout matters. The record ends with the unwinder's header. For an exception of another
// runtime, libstdc++ points at a record placed just before that header, and only the header
// is real.
struct CaughtException {
  std::type_info* type;
  void (*destructor)(void*);
  void (*unexpected_handler)();
  void (*terminate_handler)();
  CaughtException* next;
  int handler_count;
  int handler_switch_value;
  const unsigned char* action_record;
  const unsigned char* language_specific_data;
  std::uintptr_t catch_temp;
  void* adjusted_pointer;
  _Unwind_Exception unwind_header;
};

struct HandledExceptions {
  CaughtException* caught;
  unsigned int uncaught;
};

// Whether libstdc++ threw the exception being handled: its class is "GNUCC++" followed by 0,
// or by 1 for one rethrown from an exception_ptr. abi::__cxa_current_exception_type() cannot
// tell, since it reads the type from the record whatever made the exception.
// std::current_exception() checks, but would tie the library to the C++ runtime of GCC 11 and
// newer.
bool handling_a_cpp_exception() noexcept {
  constexpr std::uint64_t libstdcxx_class = 0x474e5543'432b2b00;
  const auto* handled = reinterpret_cast<const HandledExceptions*>(abi::__cxa_get_globals());
  return handled->caught != nullptr &&
         (handled->caught->unwind_header.exception_class & ~std::uint64_t{1}) == libstdcxx_class;
}

void write_fault_report(std::string_view message, const std::source_location& where) noexcept {
  try {
    std::string report = "qelt: internal fault in ";
    report += thread_description();
    report += " at ";
    report += where.file_name();
    report += ":";
    report += std::to_string(where.line());
    report += ":";
    report += std::to_string(where.column());
    report += ":\n";
    report += message;
    report += "\n";
    write_to_stderr(report);
  } catch (...) {
    // Out of memory while reporting: say what we can without allocating.
    write_to_stderr("qelt: internal fault: ");
    write_to_stderr(message);
    write_to_stderr("\n");
  }
}

}  // namespace

void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string_view fault_message(const FaultPayload& payload) noexcept {
  if (const auto* owned = std::get_if<std::string>(&payload)) {
    return *owned;
  }
  if (const auto* fixed = std::get_if<StaticText>(&payload)) {
    return fixed->text;
  }
  return non_text_payload_message;
}

void raise_fault(FaultPayload payload, std::source_location where) {
  write_fault_report(fault_message(payload), where);
  throw InternalFault(std::move(payload));
}

void resume_fault(std::string message) { throw InternalFault(std::move(message)); }

void fail_at_boundary() noexcept {
  // Code that runs Python code outside the fault trap (an argument's __index__, a described
  // error's constructor) passes on whatever that code threw: only an internal fault is ours.
  if (!handling_a_cpp_exception() || *abi::__cxa_current_exception_type() != typeid(InternalFault)) {
    fail_on_foreign_exception();
  }
  write_fault_report(compatibility::boundary_fault_report, std::source_location::current());
  std::abort();
}

void fail_on_foreign_exception() noexcept {
  // Only a C++ exception has a type to name.
  if (!handling_a_cpp_exception()) {
    write_to_stderr(
        "qelt: fatal runtime error: a foreign exception that is not a C++ one reached a native entry; foreign "
        "exceptions cannot be caught there, aborting\n");
    std::abort();
  }
  std::string_view type_name = "unknown type";
  std::unique_ptr<char, decltype(&std::free)> demangled(nullptr, &std::free);
  if (const std::type_info* type = abi::__cxa_current_exception_type(); type && *type == typeid(detail::LibraryError)) {
    // The library headers' errors, named as the standard types they stand for.
    try {
      throw;
    } catch (const detail::LibraryError& error) {
      type_name = error.type_name;
    }
  } else if (type) {
    int status = 0;
    demangled.reset(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
    type_name = demangled ? demangled.get() : type->name();
  }
  write_to_stderr("qelt: fatal runtime error: a foreign C++ exception (");
  write_to_stderr(type_name);
  write_to_stderr(") reached a native entry; foreign exceptions cannot be caught there, aborting\n");
  std::abort();
}

}  // namespace qelt
