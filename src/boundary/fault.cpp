/*
 * Reports internal faults on stderr and then either throws them as InternalFault or aborts the
 * process. raise_fault reports and throws, resume_fault throws without a report, and the two fail_
 * functions end the process. All output goes through write_to_stderr, which allocates nothing and
 * so still works when memory has run out.
 */
#include "boundary/fault.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace qelt {
namespace {

constexpr std::string_view non_text_payload_message = "native code faulted with a payload that is not text";

std::string thread_description() {
  std::array<char, 64> name{};
  std::string description = "thread '";
  // On failure the name is left out and the report reads "thread ''", still told apart by its id.
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) == 0) {
    description += name.data();
  }
  description += "' (id ";
  description += std::to_string(::gettid());
  description += ")";
  return description;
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
    // The report is built whole first, so that it normally goes out in a single write and is less
    // likely to mix with other threads' output.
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
    // An error or a write of nothing drops the rest of the text, as there is nowhere left to
    // report it.
    if (written <= 0) {
      return;
    }
    // A write may be partial: if 60 of 100 bytes went out, the loop goes on with the last 40.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The view may point into the payload, so it must not outlive it or be used after the payload is
// moved from.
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
  // Must come before the throw, which moves the payload that the message views.
  write_fault_report(fault_message(payload), where);
  throw InternalFault(std::move(payload));
}

void resume_fault(std::string message) { throw InternalFault(std::move(message)); }

// The location reported is that of this function, not of the place where the exception arose.
void fail_at_boundary() noexcept {
  // Kept byte for byte: callers match this text.
  write_fault_report("uncaught panic at ffi boundary", std::source_location::current());
  std::abort();
}

void fail_on_foreign_exception() noexcept {
  // Only a C++ exception has a type to name. For any other, std::current_exception() is null,
  // and the runtime's current exception type would be read from a header it does not have.
  if (!std::current_exception()) {
    write_to_stderr(
        "qelt: fatal runtime error: a foreign exception that is not a C++ one reached a native entry; foreign "
        "exceptions cannot be caught there, aborting\n");
    std::abort();
  }
  std::string_view type_name = "unknown type";
  // __cxa_demangle returns a malloc'd buffer, hence std::free. type_name may view it, so it has to
  // live until the writes below are done.
  std::unique_ptr<char, decltype(&std::free)> demangled(nullptr, &std::free);
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    demangled.reset(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
    // Demangling yields null when it fails, for instance for lack of memory; the mangled name is
    // then printed.
    type_name = demangled ? demangled.get() : type->name();
  }
  write_to_stderr("qelt: fatal runtime error: a foreign C++ exception (");
  write_to_stderr(type_name);
  write_to_stderr(") reached a native entry; foreign exceptions cannot be caught there, aborting\n");
  std::abort();
}

}  // namespace qelt
