// Probes of the entry boundary: internal faults of each kind inside an entry and where the
// abort guard ends the process, PendingErrors driven through their states, and the texts that
// stand for objects inside messages.

#include "probe.hpp"

#include "entry/fault_translation.hpp"
#include "errors/display_text.hpp"
#include "errors/errors.hpp"
#include "errors/native_fault.hpp"
#include "errors/pending_error.hpp"
#include "fault/cxx_runtime.hpp"
#include "fault/fault.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/formatted_cut.hpp"
#include "text/ill_formed_utf8.hpp"
#include "text/utf8_text.hpp"

#include <unwind.h>

#include <any>
#include <array>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qelt::probe {
namespace {

std::string_view state_name(PendingError::State state) {
  switch (state) {
    case PendingError::State::described:
      return "described";
    case PendingError::State::created:
      return "created";
    case PendingError::State::empty:
      break;
  }
  return "empty";
}

Ref state_str(const PendingError& error) { return utf8_str(state_name(error.state())); }

// A described error whose constructor yields new references to the given type and value.
PendingError describe(PyObject* type, PyObject* value) {
  return PendingError::described([type = Ref::borrow(type), value = Ref::borrow(value)](const OpenScope& /*scope*/) {
    return ExceptionDescription{Ref::borrow(type.get()), Ref::borrow(value.get())};
  });
}

// --- Internal faults ---

// An exception of another language's runtime: its class is no C++ one.
[[noreturn]] void raise_non_cpp_exception() {
  static _Unwind_Exception exception{};
  exception.exception_class = 0x51454c54'4e4f4e43;  // "QELTNONC"
  exception.exception_cleanup = [](_Unwind_Reason_Code, _Unwind_Exception*) {};
  _Unwind_RaiseException(&exception);
  // Reached only when no frame would catch it.
  std::abort();
}

// Throws the exception, not an internal fault, that a kind names: a C++ one ("foreign",
// "foreign_value", "library_error") or one that is no C++ one ("not_cpp"). Returns for any
// other kind.
void throw_foreign(std::string_view kind) {
  if (kind == "foreign") {
    throw std::runtime_error("not an internal fault");
  }
  if (kind == "foreign_value") {
    throw 42;
  }
  if (kind == "library_error") {
    // What the runtime's own definitions make of the library headers' std::length_error in an
    // extension that does not link the rest of the C++ library, as qelt's does not.
    throw detail::LibraryError{"std::length_error"};
  }
  if (kind == "not_cpp") {
    raise_non_cpp_exception();
  }
}

// fault(kind): raises a fault whose payload is a static text ("static") or no text at all
// ("value"), throws a C++ exception that is not a fault ("foreign", "foreign_value",
// "library_error"), or raises an exception that is no C++ one ("not_cpp").
Result<Ref> fault(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> kind = str_utf8(args[0]);
  if (!kind) {
    return propagate(kind);
  }
  if (*kind == "static") {
    raise_fault(StaticText{"a static fault text"});
  }
  if (*kind == "value") {
    raise_fault(std::any(42));
  }
  throw_foreign(*kind);
  return std::unexpected(unknown("no fault kind", *kind));
}

// foreign_while_settling(kind): the call fails with an error whose constructor throws what
// fault(kind) throws that is not an internal fault, so that it meets the abort guard, outside
// the trap, as an argument's conversion can.
Result<Ref> foreign_while_settling(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> kind = str_utf8(args[0]);
  if (!kind) {
    return propagate(kind);
  }
  return std::unexpected(
      PendingError::described([kind = std::string(*kind)](const OpenScope& /*scope*/) -> ExceptionDescription {
        throw_foreign(kind);
        raise_fault(StaticText{"foreign_while_settling was given no kind of foreign exception"});
      }));
}

// fault_while_settling(): the call fails with an error whose constructor faults, so the fault
// happens while the entry raises the error, outside the trap.
Result<Ref> fault_while_settling(const OpenScope& /*scope*/, Arguments) {
  return std::unexpected(PendingError::described([](const OpenScope& /*scope*/) -> ExceptionDescription {
    raise_fault(StaticText{"the constructor of the error faulted"});
  }));
}

// with_lock_count(count, callback): calls callback() with the thread's lock count set to count,
// as a garbage-collector traversal would leave it, then restores the count.
Result<Ref> with_lock_count(const OpenScope& /*scope*/, Arguments args) {
  const Py_ssize_t count = PyLong_AsSsize_t(args[0]);
  if (count == -1 && PyErr_Occurred() != nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  const std::intptr_t outer = lock_count();
  set_lock_count(count);
  Result<Ref> result = checked(PyObject_CallNoArgs(args[1]));
  set_lock_count(outer);
  return result;
}

// native_fault_type() -> the type in which this extension's faults reach Python.
Result<Ref> get_native_fault_type(const OpenScope& /*scope*/, Arguments) { return Ref::borrow(native_fault_type()); }

// new_exception_type(qualified_name: bytes, doc: bytes) -> a new subclass of BaseException.
Result<Ref> make_exception_type(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> name = bytes_of(args[0]);
  if (!name) {
    return propagate(name);
  }
  Result<std::string_view> doc = bytes_of(args[1]);
  if (!doc) {
    return propagate(doc);
  }
  return new_exception_type(*name, *doc, PyExc_BaseException);
}

// api_call_failed(exception): makes exception (unless None) pending, then reports an
// interpreter call that was treated as unable to fail as failed.
Result<Ref> call_api_call_failed(const OpenScope& /*scope*/, Arguments args) {
  set_pending(args[0]);
  api_call_failed();
}

// --- Pending errors ---

// raise_described(type, value): fails with a described error of type and value.
Result<Ref> raise_described(const OpenScope& /*scope*/, Arguments args) {
  return std::unexpected(describe(args[0], args[1]));
}

// materialise_described(type, value) -> (state before, exception, state after, exception of a
// second materialisation).
Result<Ref> materialise_described(const OpenScope& scope, Arguments args) {
  PendingError error = describe(args[0], args[1]);
  const Ref before = state_str(error);
  PyObject* exception = error.materialise(scope);
  const Ref after = state_str(error);
  return checked(Py_BuildValue("(OOOO)", before.get(), exception, after.get(), error.materialise(scope)));
}

// materialise_created(exception) -> (state, the materialised exception).
Result<Ref> materialise_created(const OpenScope& scope, Arguments args) {
  PendingError error = PendingError::created(Ref::borrow(args[0]));
  const Ref state = state_str(error);
  return checked(Py_BuildValue("(OO)", state.get(), error.materialise(scope)));
}

// reenter_while_materialising(operation): materialises a described error whose constructor
// raises ("raise") or materialises ("materialise") that same error, which is empty meanwhile.
Result<Ref> reenter_while_materialising(const OpenScope& scope, Arguments args) {
  Result<std::string_view> operation = str_utf8(args[0]);
  if (!operation) {
    return propagate(operation);
  }
  const bool raise_again = *operation == "raise";
  if (!raise_again && *operation != "materialise") {
    return std::unexpected(unknown("no operation", *operation));
  }
  PendingError* self = nullptr;
  PendingError error = PendingError::described([&self, raise_again](const OpenScope& inner) {
    if (raise_again) {
      std::move(*self).raise(inner);
    } else {
      static_cast<void>(self->materialise(inner));
    }
    // Reached only if the runtime let the error be used while empty.
    return ExceptionDescription{Ref::borrow(PyExc_AssertionError), Ref::borrow(Py_None)};
  });
  self = &error;
  return Ref::borrow(error.materialise(scope));
}

// fetch(exception): makes exception (unless None) pending, then fails with what
// PendingError::fetch makes of it.
Result<Ref> fetch(const OpenScope& /*scope*/, Arguments args) {
  set_pending(args[0]);
  return std::unexpected(PendingError::fetch());
}

// drop_unraised(state, object): makes an error and drops it unraised. A described one
// ("described") would call object if its constructor ran; a created one ("created") holds
// object as its exception.
Result<Ref> drop_unraised(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> state = str_utf8(args[0]);
  if (!state) {
    return propagate(state);
  }
  if (*state == "described") {
    const PendingError dropped = PendingError::described([callable = Ref::borrow(args[1])](const OpenScope& /*scope*/) {
      static_cast<void>(must_succeed(PyObject_CallNoArgs(callable.get())));
      return ExceptionDescription{Ref::borrow(PyExc_AssertionError), Ref::borrow(Py_None)};
    });
  } else if (*state == "created") {
    const PendingError dropped = PendingError::created(Ref::borrow(args[1]));
  } else {
    return std::unexpected(unknown("no error state", *state));
  }
  return Ref::borrow(Py_None);
}

// --- Message texts ---

// display_text(object) -> the text that stands for object inside a message.
Result<Ref> get_display_text(const OpenScope& scope, Arguments args) {
  return utf8_str(display_text(scope, args[0]).in_scope().view());
}

// lossy_text(text: str) -> its UTF-8 text as bytes.
Result<Ref> get_lossy_text(const OpenScope& /*scope*/, Arguments args) {
  const Utf8Text text = lossy_text(args[0]);
  return checked(PyBytes_FromStringAndSize(text.view().data(), static_cast<Py_ssize_t>(text.view().size())));
}

// replace_ill_formed(data: bytes) -> data with each maximal ill-formed UTF-8 subpart replaced.
Result<Ref> replace_ill_formed(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> bytes = bytes_of(args[0]);
  if (!bytes) {
    return propagate(bytes);
  }
  std::string text;
  replace_ill_formed_utf8(*bytes, [&](std::string_view piece) { text.append(piece); });
  return checked(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// formatted_cut(data: bytes, precision) -> the bytes of data that "%.{precision}s" formats.
Result<Ref> get_formatted_cut(const OpenScope& /*scope*/, Arguments args) {
  Result<std::size_t> precision = count_of(args[1]);
  if (!precision) {
    return propagate(precision);
  }
  // A bytes object's data ends in a NUL of its own.
  const char* data = PyBytes_AsString(args[0]);
  if (data == nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  const std::string_view cut = formatted_cut(data, *precision);
  return checked(PyBytes_FromStringAndSize(cut.data(), static_cast<Py_ssize_t>(cut.size())));
}

// conversion_error(make_object, target, before_raise): fails with the conversion error of
// make_object()'s result to target ("str" or "list"). The probe's own reference to the object
// is dropped before before_raise() (unless None) runs, just before the error is raised.
Result<Ref> raise_conversion_error(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> target = str_utf8(args[1]);
  if (!target) {
    return propagate(target);
  }
  if (*target != "str" && *target != "list") {
    return std::unexpected(unknown("no target type", *target));
  }
  Result<Ref> object = checked(PyObject_CallNoArgs(args[0]));
  if (!object) {
    return object;
  }
  PendingError error = conversion_error(object->get(), *target == "str" ? RequiredType::str : RequiredType::list);
  *object = Ref();
  if (args[2] != Py_None) {
    if (Result<Ref> called = checked(PyObject_CallNoArgs(args[2])); !called) {
      return called;
    }
  }
  return std::unexpected(std::move(error));
}

}  // namespace

// fault_with_text(text: bytes): raises a fault whose payload is an owned copy of the text.
Result<Ref> fault_with_text(const OpenScope& /*scope*/, Arguments args) {
  Result<std::string_view> text = bytes_of(args[0]);
  if (!text) {
    return propagate(text);
  }
  raise_fault(std::string(*text));
}

// take(exception) -> what PendingError::take finds after exception (unless None) was made
// pending: the exception object, or None when nothing was pending.
Result<Ref> take(const OpenScope& scope, Arguments args) {
  set_pending(args[0]);
  std::optional<PendingError> taken = PendingError::take();
  return Ref::borrow(taken ? taken->materialise(scope) : Py_None);
}

Status add_boundary_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<fault, 1>("fault"),
      probe_method<fault_with_text, 1>("fault_with_text"),
      probe_method<fault_while_settling, 0>("fault_while_settling"),
      probe_method<foreign_while_settling, 1>("foreign_while_settling"),
      probe_method<with_lock_count, 2>("with_lock_count"),
      probe_method<get_native_fault_type, 0>("native_fault_type"),
      probe_method<make_exception_type, 2>("new_exception_type"),
      probe_method<call_api_call_failed, 1>("api_call_failed"),
      probe_method<raise_described, 2>("raise_described"),
      probe_method<materialise_described, 2>("materialise_described"),
      probe_method<materialise_created, 1>("materialise_created"),
      probe_method<reenter_while_materialising, 1>("reenter_while_materialising"),
      probe_method<take, 1>("take"),
      probe_method<fetch, 1>("fetch"),
      probe_method<drop_unraised, 2>("drop_unraised"),
      probe_method<get_display_text, 1>("display_text"),
      probe_method<get_lossy_text, 1>("lossy_text"),
      probe_method<replace_ill_formed, 1>("replace_ill_formed"),
      probe_method<get_formatted_cut, 2>("formatted_cut"),
      probe_method<raise_conversion_error, 3>("conversion_error"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
