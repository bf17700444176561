// Probes of argument binding: bind_arguments over signatures made from test parameters, and
// fast calls whose vector and keyword-name tuple the test builds by hand.

#include "probe.hpp"

#include "binding/binder.hpp"
#include "binding/full_rules.hpp"
#include "python/api_call.hpp"
#include "text/kept_message.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace qelt::probe {
namespace {

// A SignatureDef together with the texts it views and the cells its binding keeps: the
// parameter names, interned when the binder is made and kept for the life of the process as
// every function's are, and the messages it composed. Never moved once made, so the views stay
// valid for as long as the binder that owns it lives.
struct OwnedSignature {
  OwnedSignature() = default;
  OwnedSignature(const OwnedSignature&) = delete;
  OwnedSignature& operator=(const OwnedSignature&) = delete;

  std::string function;
  std::string owner_class;
  std::vector<std::string> positional_names;
  std::vector<std::string> keyword_names;
  std::vector<std::string_view> positional;
  std::vector<KeywordOnlyParameter> keyword_only;
  std::vector<ProcessCell> names;
  std::vector<KeptMessage> missing_one_messages;
  SignatureDef definition;
  SignatureCells cells;
  // How many slots bind_arguments is handed when it is called on its own; below the
  // signature's count on purpose when a test checks the fault of a short slot array.
  std::size_t slot_count = 0;
};

constexpr char capsule_name[] = "qelt_probe.signature";

Result<std::string> owned_text(PyObject* object) {
  Result<std::string_view> text = str_utf8(object);
  if (!text) {
    return propagate(text);
  }
  return std::string(*text);
}

Result<std::vector<std::string>> texts(PyObject* sequence) {
  Result<Ref> items = checked(PySequence_Tuple(sequence));
  if (!items) {
    return propagate(items);
  }
  std::vector<std::string> result;
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(items->get()); ++index) {
    Result<std::string> text = owned_text(PyTuple_GET_ITEM(items->get(), index));
    if (!text) {
      return propagate(text);
    }
    result.push_back(std::move(*text));
  }
  return result;
}

// Fills the keyword-only names and flags from a sequence of (name, required) pairs.
Status read_keyword_only(PyObject* sequence, OwnedSignature& signature) {
  Result<Ref> entries = checked(PySequence_Tuple(sequence));
  if (!entries) {
    return propagate(entries);
  }
  std::vector<bool> required;
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(entries->get()); ++index) {
    Result<Ref> entry = checked(PySequence_Tuple(PyTuple_GET_ITEM(entries->get(), index)));
    if (!entry) {
      return propagate(entry);
    }
    if (PyTuple_GET_SIZE(entry->get()) != 2) {
      return std::unexpected(value_error("a keyword-only entry is a (name, required) pair"));
    }
    Result<std::string> name = owned_text(PyTuple_GET_ITEM(entry->get(), 0));
    if (!name) {
      return propagate(name);
    }
    const int flag = PyObject_IsTrue(PyTuple_GET_ITEM(entry->get(), 1));
    if (flag == -1) {
      return std::unexpected(PendingError::fetch());
    }
    signature.keyword_names.push_back(std::move(*name));
    required.push_back(flag == 1);
  }
  // The views are taken once every name is stored, where no reallocation can move them.
  for (std::size_t index = 0; index < required.size(); ++index) {
    signature.keyword_only.push_back(KeywordOnlyParameter{signature.keyword_names[index], required[index]});
  }
  return {};
}

// A binder takes at most this many parameters: the composed call keeps its slots on its stack.
constexpr std::size_t binder_slot_capacity = 16;

OwnedSignature& owned_signature(PyObject* capsule) noexcept {
  return *static_cast<OwnedSignature*>(PyCapsule_GetPointer(capsule, capsule_name));
}

Result<Ref> slot_tuple(std::span<PyObject* const> slots) {
  Ref tuple = must_succeed(PyTuple_New(static_cast<Py_ssize_t>(slots.size())));
  for (std::size_t index = 0; index < slots.size(); ++index) {
    PyObject* slot = slots[index] == nullptr ? Py_None : slots[index];
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Py_NewRef(slot));
  }
  return tuple;
}

// A binder: a function of the signature made at run time, called as every function of the
// runtime is, whose body returns its slots, None for a null one.
struct RuntimeBinder {
  static constexpr std::size_t slot_capacity = binder_slot_capacity;
  static const SignatureDef& signature(PyObject* self) noexcept { return owned_signature(self).definition; }
  static const SignatureCells& cells(PyObject* self) noexcept { return owned_signature(self).cells; }
  static Result<Ref> body(const OpenScope& /*scope*/, PyObject* /*self*/, std::span<PyObject* const> slots) {
    return slot_tuple(slots);
  }
};

PyMethodDef bind_method{"bind", entry_of(&CallPath<RuntimeBinder>::entry), METH_FASTCALL | METH_KEYWORDS, nullptr};

// Stands in the slots past the short array, where bind_arguments must never write; no test
// passes it as an argument.
PyObject* past_the_end() { return Py_NotImplemented; }

// The entry of a binder handed a slot array of its own size: bind_arguments alone, its slots
// past a short array watched, so that a write outside it shows as an error.
PyObject* bind_into_short_slots(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_trapped_in_call_scope([=](const OpenScope& scope) -> Result<Ref> {
    const OwnedSignature& signature = owned_signature(capsule);
    std::vector<PyObject*> storage(std::max(signature.slot_count, signature.definition.slot_count()), past_the_end());
    const std::span<PyObject*> slots = std::span(storage).first(signature.slot_count);
    std::ranges::fill(slots, nullptr);
    const auto wrote_past_the_end = [&] {
      return std::any_of(storage.begin() + static_cast<std::ptrdiff_t>(slots.size()), storage.end(),
                         [](PyObject* slot) { return slot != past_the_end(); });
    };
    const auto overrun = [] {
      return std::unexpected(
          PendingError::with_message(&PyExc_AssertionError, utf8_str("bind_arguments wrote past its slots")));
    };
    try {
      Status bound =
          bind_arguments(scope, signature.definition, RuntimeBinder::cells(capsule), args, nargs, kwnames, slots);
      if (wrote_past_the_end()) {
        return overrun();
      }
      if (!bound) {
        return propagate(bound);
      }
    } catch (InternalFault&) {
      // The fault goes on to the trap as it came; only a write past the array replaces it.
      if (wrote_past_the_end()) {
        return overrun();
      }
      throw;
    }
    return slot_tuple(slots);
  });
}

PyMethodDef bind_short_method{"bind", entry_of(&bind_into_short_slots), METH_FASTCALL | METH_KEYWORDS, nullptr};

constexpr std::array<std::string_view, 7> make_binder_parameters{
    "function", "positional", "keyword_only", "owner_class", "positional_only", "required", "slot_count"};

constexpr SignatureDef make_binder_signature{
    .function = "make_binder",
    .positional = make_binder_parameters,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 6,
};

Result<std::unique_ptr<OwnedSignature>> read_signature(std::span<PyObject* const> slots) {
  auto signature = std::make_unique<OwnedSignature>();
  Result<std::string> function = owned_text(slots[0]);
  if (!function) {
    return propagate(function);
  }
  signature->function = std::move(*function);
  Result<std::vector<std::string>> positional = texts(slots[1]);
  if (!positional) {
    return propagate(positional);
  }
  signature->positional_names = std::move(*positional);
  if (Status keyword_only = read_keyword_only(slots[2], *signature); !keyword_only) {
    return propagate(keyword_only);
  }
  if (slots[3] != Py_None) {
    Result<std::string> owner_class = owned_text(slots[3]);
    if (!owner_class) {
      return propagate(owner_class);
    }
    signature->owner_class = std::move(*owner_class);
  }
  Result<std::size_t> positional_only = count_of(slots[4]);
  if (!positional_only) {
    return propagate(positional_only);
  }
  Result<std::size_t> required = count_of(slots[5]);
  if (!required) {
    return propagate(required);
  }
  if (signature->positional_names.size() + signature->keyword_only.size() > binder_slot_capacity) {
    return std::unexpected(value_error("a binder takes at most 16 parameters"));
  }
  signature->positional.assign(signature->positional_names.begin(), signature->positional_names.end());
  signature->definition = SignatureDef{
      .function = signature->function,
      .positional = signature->positional,
      .keyword_only = signature->keyword_only,
      .owner_class = signature->owner_class,
      .positional_only = *positional_only,
      .required_positional = *required,
  };
  // The binder relies on the rules that a fixed signature is checked for as it is compiled.
  if (const std::string_view fault = signature_fault(signature->definition); !fault.empty()) {
    return std::unexpected(value_error_composed(std::string(fault)));
  }
  signature->names = std::vector<ProcessCell>(signature->definition.slot_count());
  signature->missing_one_messages.resize(*required);
  intern_parameter_names(signature->definition, signature->names);
  signature->cells = SignatureCells{.names = signature->names, .missing_one_messages = signature->missing_one_messages};
  signature->slot_count = signature->definition.slot_count();
  if (slots[6] != nullptr) {
    Result<std::size_t> slot_count = count_of(slots[6]);
    if (!slot_count) {
      return propagate(slot_count);
    }
    signature->slot_count = *slot_count;
  }
  return signature;
}

// make_binder(function, positional, keyword_only, owner_class, positional_only, required,
// slot_count=None) -> a callable that binds its arguments against that signature and returns
// the tuple of slots. keyword_only holds (name, required) pairs; owner_class may be None. With
// a slot_count, the callable hands bind_arguments that many slots itself.
Result<Ref> make_binder(const OpenScope& /*scope*/, Arguments slots) {
  Result<std::unique_ptr<OwnedSignature>> signature = read_signature(slots);
  if (!signature) {
    return propagate(signature);
  }
  Result<Ref> capsule = checked(PyCapsule_New(signature->get(), capsule_name, [](PyObject* owner) {
    const std::unique_ptr<OwnedSignature> released(
        static_cast<OwnedSignature*>(PyCapsule_GetPointer(owner, capsule_name)));
  }));
  if (!capsule) {
    return capsule;
  }
  const bool short_slots = (*signature)->slot_count != (*signature)->definition.slot_count();
  // The capsule owns the signature from here on.
  static_cast<void>(signature->release());
  return checked(PyCFunction_NewEx(short_slots ? &bind_short_method : &bind_method, capsule->get(), nullptr));
}

constexpr std::array<std::string_view, 3> raw_call_parameters{"callable", "vector", "kwnames"};

constexpr SignatureDef raw_call_signature{
    .function = "raw_call",
    .positional = raw_call_parameters,
    .keyword_only = {},
    .owner_class = {},
    .positional_only = 0,
    .required_positional = 3,
};

// raw_call(callable, vector, kwnames) makes the fast call PyObject_Vectorcall(callable, items
// of vector, len(vector) - len(kwnames), kwnames) with kwnames exactly as given (None for no
// tuple). A vector of None passes a null vector with a positional count of zero, and a vector
// that is a count passes a null vector with that positional count: broken calls unless both
// the count and kwnames are empty.
Result<Ref> raw_call(const OpenScope& /*scope*/, Arguments slots) {
  PyObject* const callable = slots[0];
  PyObject* const vector = slots[1];
  PyObject* const names = slots[2] == Py_None ? nullptr : slots[2];
  if ((vector != Py_None && !PyTuple_Check(vector) && !PyLong_Check(vector)) ||
      (names != nullptr && !PyTuple_Check(names))) {
    return std::unexpected(value_error("the vector is a tuple, a count or None; the keyword names a tuple or None"));
  }
  if (!PyTuple_Check(vector)) {
    Result<std::size_t> null_vector_count = vector == Py_None ? Result<std::size_t>(0) : count_of(vector);
    if (!null_vector_count) {
      return propagate(null_vector_count);
    }
    return checked(PyObject_Vectorcall(callable, nullptr, *null_vector_count, names));
  }
  const Py_ssize_t keyword_count = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
  const Py_ssize_t positional = PyTuple_GET_SIZE(vector) - keyword_count;
  if (positional < 0) {
    return std::unexpected(value_error("the vector holds fewer values than there are keyword names"));
  }
  return checked(
      PyObject_Vectorcall(callable, &PyTuple_GET_ITEM(vector, 0), static_cast<std::size_t>(positional), names));
}

}  // namespace

Status add_binder_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      bound_probe_method<make_binder, make_binder_signature>(),
      bound_probe_method<raw_call, raw_call_signature>(),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
