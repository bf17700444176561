// Probes of module creation: module records of the probe's own, whose initialisers fail,
// re-enter their own record or add functions with unusual texts, and direct calls of the
// helpers that fill a module.

#include "probe.hpp"

#include "fault/fault.hpp"
#include "python/api_call.hpp"
#include "text/utf8_str.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qelt::probe {
namespace {

// echo(*args) -> args: the entry of every function the records below add.
PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return run_trapped_in_call_scope([=](const OpenScope& /*scope*/) -> Result<Ref> {
    Ref arguments = must_succeed(PyTuple_New(nargs));
    for (Py_ssize_t index = 0; index < nargs; ++index) {
      PyTuple_SET_ITEM(arguments.get(), index, Ref::borrow(args[index]).release());
    }
    return arguments;
  });
}

// Texts that end in their NUL, which the runtime may use in place.
constexpr char echo_name[] = "echo";
constexpr char in_place_name[] = "in_place";
constexpr char in_place_doc[] = "A doc used in place.";
// Texts cut from longer ones: used in place, they would run on into the rest.
constexpr std::string_view copied_name = std::string_view("copied_and_not_this").substr(0, 6);
constexpr std::string_view copied_doc = std::string_view("A copied doc.|and not this").substr(0, 13);

template <std::size_t size>
constexpr std::string_view with_nul(const char (&text)[size]) {
  return std::string_view(text, size);
}

const FunctionRecord echo_method{with_nul(echo_name), &echo, ""};

const std::array echo_methods{echo_method};
const std::array text_methods{
    FunctionRecord{with_nul(in_place_name), &echo, with_nul(in_place_doc)},
    FunctionRecord{copied_name, &echo, copied_doc},
    FunctionRecord{"no_doc", &echo, {}},
    FunctionRecord{{}, &echo, "A function without a name."},
};
const std::array nul_name_methods{FunctionRecord{with_nul("bad\0name"), &echo, "fine"}};
const std::array nul_name_twice_methods{FunctionRecord{with_nul("bad\0"), &echo, "fine"}};
const std::array nul_doc_methods{FunctionRecord{"fine", &echo, with_nul("bad\0doc")}};
const std::array nul_everywhere_methods{FunctionRecord{with_nul("bad\0name"), &echo, with_nul("bad\0doc")}};

Status initialise(const OpenScope& scope, PyObject* module);

// A module record of the probe's own and the functions its initialiser adds.
struct Case {
  std::string_view key;
  ModuleRecord record;
  std::span<const FunctionRecord> methods;
  bool reenters = false;  // acquires its own record once more from inside the initialiser
};

std::array cases{
    Case{"retry", {probe_definition("probe_retry"), initialise}, echo_methods},
    Case{"failing", {probe_definition("probe_failing"), initialise}, echo_methods},
    Case{"reentrant", {probe_definition("probe_reentrant"), initialise}, echo_methods, true},
    Case{"counted", {probe_definition("probe_counted"), initialise}, {}},
    Case{"texts", {probe_definition("probe_texts"), initialise}, text_methods},
    Case{"nul_name", {probe_definition("probe_nul_name"), initialise}, nul_name_methods},
    Case{"nul_name_twice", {probe_definition("probe_nul_name_twice"), initialise}, nul_name_twice_methods},
    Case{"nul_doc", {probe_definition("probe_nul_doc"), initialise}, nul_doc_methods},
    Case{"nul_everywhere", {probe_definition("probe_nul_everywhere"), initialise}, nul_everywhere_methods},
};

// The callable that acquire() was given, borrowed from its arguments while it runs.
PyObject* current_hook = nullptr;

// Lends acquire()'s hook to the initialiser for as long as the acquisition runs, also when it
// ends with a fault.
class HookLoan {
 public:
  explicit HookLoan(PyObject* hook) noexcept : outer_(std::exchange(current_hook, hook)) {}
  ~HookLoan() { current_hook = outer_; }
  HookLoan(const HookLoan&) = delete;
  HookLoan& operator=(const HookLoan&) = delete;

 private:
  PyObject* outer_;
};

Result<Case*> find_case(PyObject* key) {
  Result<std::string_view> text = str_utf8(key);
  if (!text) {
    return propagate(text);
  }
  for (Case& candidate : cases) {
    if (candidate.key == *text) {
      return &candidate;
    }
  }
  return std::unexpected(PendingError::with_message(&PyExc_KeyError, utf8_str("no probe case " + std::string(*text))));
}

// Each record's initialiser: calls the hook with the new module, re-enters the record if the
// case says so, then adds the case's functions.
Status initialise(const OpenScope& scope, PyObject* module) {
  const PyModuleDef* definition = PyModule_GetDef(module);
  Case* owner = nullptr;
  for (Case& candidate : cases) {
    if (&candidate.record.definition == definition) {
      owner = &candidate;
    }
  }
  if (owner == nullptr) {
    raise_fault(StaticText{"a module of no probe case reached its initialiser"});
  }
  if (current_hook != nullptr && current_hook != Py_None) {
    if (Result<Ref> called = checked(PyObject_CallOneArg(current_hook, module)); !called) {
      return propagate(called);
    }
  }
  if (owner->reenters) {
    owner->reenters = false;
    if (Result<Ref> inner = acquire_module(scope, owner->record); !inner) {
      return propagate(inner);
    }
  }
  return add_module_functions(scope, module, owner->methods);
}

// acquire(key, hook=None) -> the module of the case's record; hook(module) runs first in each
// run of the initialiser.
Result<Ref> acquire(const OpenScope& scope, Arguments args) {
  Result<Case*> found = find_case(args[0]);
  if (!found) {
    return propagate(found);
  }
  const HookLoan loan(args.size() == 2 ? args[1] : nullptr);
  return acquire_module(scope, (*found)->record);
}

// For interpreters that cannot import this probe, which belongs to the one that did: they call
// this through ctypes with a case's key to acquire its record.
PyObject* acquire_by_key(const char* key) noexcept {
  return run_trapped_in_call_scope([=](const OpenScope& scope) -> Result<Ref> {
    Ref key_text = must_succeed(PyUnicode_FromString(key));
    Result<Case*> found = find_case(key_text.get());
    if (!found) {
      return propagate(found);
    }
    return acquire_module(scope, (*found)->record);
  });
}

// raw_acquire_address() -> the address of PyObject* acquire_by_key(const char* key).
Result<Ref> raw_acquire_address(const OpenScope& /*scope*/, Arguments) {
  return checked(PyLong_FromVoidPtr(reinterpret_cast<void*>(&acquire_by_key)));
}

// record_state(key) -> (owning interpreter ID, cached module or None).
Result<Ref> record_state(const OpenScope& /*scope*/, Arguments args) {
  Result<Case*> found = find_case(args[0]);
  if (!found) {
    return propagate(found);
  }
  const ModuleRecord& record = (*found)->record;
  PyObject* cached = record.cached.get() == nullptr ? Py_None : record.cached.get();
  return checked(Py_BuildValue("(LO)", static_cast<long long>(record.owner.load()), cached));
}

// all_list(module) -> the module's __all__, as the initialiser finds or makes it.
Result<Ref> all_list(const OpenScope& scope, Arguments args) {
  Result<ScopeBorrowed<PyObject*>> all = module_all_list(scope, args[0]);
  if (!all) {
    return propagate(all);
  }
  return Ref::borrow(all->in_scope());
}

// add_function(module, function) -> None, after the initialiser's registration of function.
Result<Ref> add_function(const OpenScope& scope, Arguments args) {
  if (Status added = add_module_function(scope, args[0], args[1]); !added) {
    return propagate(added);
  }
  return Ref::borrow(Py_None);
}

}  // namespace

Status add_module_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<acquire, 1, 2>("acquire"),        probe_method<raw_acquire_address, 0>("raw_acquire_address"),
      probe_method<record_state, 1>("record_state"), probe_method<all_list, 1>("all_list"),
      probe_method<add_function, 2>("add_function"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
