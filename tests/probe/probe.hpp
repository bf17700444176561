#pragma once

// The scaffolding of the test-only probe extension qelt_probe. The extension is built from
// parts, one file per area of the runtime; each part offers its probes through a registration
// function that probe_module.cpp calls while it fills the module. A probe is a plain function
// of its arguments: probe_method<> gives it its entry, its check of the arguments and its
// function record, so that a part holds nothing but what it probes.

#include "binding/binder.hpp"
#include "binding/call_path.hpp"
#include "binding/function_object.hpp"
#include "binding/module_record.hpp"
#include "entry/entry.hpp"
#include "entry/fault_translation.hpp"
#include "errors/errors.hpp"
#include "python/api_call.hpp"
#include "text/utf8_str.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qelt::probe {

using Arguments = std::span<PyObject* const>;
using ProbeWork = Result<Ref> (*)(const OpenScope&, Arguments);

inline constexpr int fast_call_flags = METH_FASTCALL | METH_KEYWORDS;

// Casts a fast-call function (with keywords) to the type a method record stores.
template <class Function>
PyCFunction entry_of(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Runs a probe inside an entry of its own, refusing calls by keyword and calls with fewer than
// least or more than most positional arguments.
template <ProbeWork work, std::size_t least, std::size_t most = least>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_trapped_in_call_scope([=](const OpenScope& scope) -> Result<Ref> {
    const auto given = static_cast<std::size_t>(nargs);
    if (given < least || given > most || kwnames != nullptr) {
      const std::string count =
          least == most ? "exactly " + std::to_string(least) : std::to_string(least) + " to " + std::to_string(most);
      return std::unexpected(type_error_composed("this probe takes " + count + " positional arguments"));
    }
    return work(scope, Arguments(args, given));
  });
}

// A probe whose arguments are bound against the signature, by position or keyword, through the
// runtime's composed call: a slot of an optional argument not given is null.
template <ProbeWork work, const SignatureDef& signature>
struct BoundProbe : FixedSignature<signature> {
  static constexpr std::string_view doc = {};
  static Result<Ref> body(const OpenScope& scope, PyObject* /*self*/, std::span<PyObject* const> slots) {
    return work(scope, slots);
  }
};

// The function record of a probe taking least to most positional arguments.
template <ProbeWork work, std::size_t least, std::size_t most = least>
FunctionRecord probe_method(std::string_view name) {
  return FunctionRecord{name, &entry<work, least, most>, ""};
}

// The function record of a probe whose arguments are bound against the signature.
template <ProbeWork work, const SignatureDef& signature>
FunctionRecord bound_probe_method() {
  return CallPath<BoundProbe<work, signature>>::record();
}

// The definition of a module of the probe's own.
constexpr PyModuleDef probe_definition(const char* name) {
  return single_phase_definition(name, "Test-only probe of qelt's native runtime.");
}

// --- Arguments ---

// The bytes of a bytes object, borrowed from it.
inline Result<std::string_view> bytes_of(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) == -1) {
    return std::unexpected(PendingError::fetch());
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

// An integer of 0 or more.
inline Result<std::size_t> count_of(PyObject* number) {
  const Py_ssize_t value = PyNumber_AsSsize_t(number, PyExc_OverflowError);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  if (value < 0) {
    return std::unexpected(value_error("a count cannot be negative"));
  }
  return static_cast<std::size_t>(value);
}

// Makes the exception (unless None) the pending one.
inline void set_pending(PyObject* exception) {
  if (exception != Py_None) {
    PyErr_SetRaisedException(Ref::borrow(exception).release());
  }
}

// --- Results and refusals ---

// For an argument that names nothing the probe knows: "<what> <name>".
inline PendingError unknown(std::string_view what, std::string_view name) {
  return value_error_composed(std::string(what) + " " + std::string(name));
}

// --- The parts ---

[[nodiscard]] Status add_alloc_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_binder_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_boundary_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_message_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_module_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_scope_probes(const OpenScope& scope, PyObject* module);
[[nodiscard]] Status add_typed_probes(const OpenScope& scope, PyObject* module);

// What the bare module of probe_module.cpp offers, from the boundary part: take(exception) and
// fault_with_text(text).
[[nodiscard]] Result<Ref> take(const OpenScope& scope, Arguments args);
[[nodiscard]] Result<Ref> fault_with_text(const OpenScope& scope, Arguments args);

}  // namespace qelt::probe
