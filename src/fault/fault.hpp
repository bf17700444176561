// InternalFault, the C++ exception native code stops with, and the reports of faults.
#pragma once

#include <any>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace qelt {

// A text that outlives every fault carrying it, such as a string literal.
struct StaticText {
  std::string_view text;
};

// What an internal fault carries: an owned text, a static text, or any other value.
using FaultPayload = std::variant<std::string, StaticText, std::any>;

// An abrupt stop of native code. It unwinds to the fault trap of the running entry, which
// turns it into a Python exception. It is not a std::exception on purpose: the trap catches
// this type alone, so no other C++ exception can pass for one of ours.
class InternalFault {
 public:
  explicit InternalFault(FaultPayload payload) noexcept : payload_(std::move(payload)) {}

  // The payload, to be moved from; the fault is dropped soon after.
  [[nodiscard]] FaultPayload&& take_payload() && noexcept { return std::move(payload_); }

 private:
  FaultPayload payload_;
};

// The text a payload stands for in reports and messages.
[[nodiscard]] std::string_view fault_message(const FaultPayload& payload) noexcept;

// Writes straight to file descriptor 2. Diagnostics must appear even when the interpreter's
// own streams are unusable, and in order with what the process writes next.
void write_to_stderr(std::string_view text) noexcept;

// Writes the fault report to standard error, then unwinds.
[[noreturn, gnu::cold, gnu::noinline]] void raise_fault(FaultPayload payload,
                                                        std::source_location where = std::source_location::current());

// Unwinds with a fault that was reported already (a NativeFault coming back from Python), so
// it writes no second report.
[[noreturn, gnu::cold, gnu::noinline]] void resume_fault(std::string message);

// The abort guard's action: an exception escaped the part of an entry outside its fault trap
// (opening the scope, converting an argument, settling the outcome), where nothing may unwind
// into the interpreter. Reports an internal fault as one, any other exception as foreign
// (fail_on_foreign_exception), and ends the process.
[[noreturn, gnu::cold, gnu::noinline]] void fail_at_boundary() noexcept;

// An exception that is no internal fault reached a fault trap: a C++ exception of another
// type, or one thrown by another language's runtime. It cannot safely become a Python
// exception, so the process ends.
[[noreturn, gnu::cold, gnu::noinline]] void fail_on_foreign_exception() noexcept;

}  // namespace qelt
