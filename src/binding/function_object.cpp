#include "binding/function_object.hpp"

#include "entry/fault_translation.hpp"
#include "errors/errors.hpp"
#include "fault/compatibility_texts.hpp"
#include "fault/fault.hpp"
#include "process/interned_name.hpp"
#include "python/api_call.hpp"
#include "scope/call_scope.hpp"
#include "text/debug_text.hpp"
#include "text/temporary_str.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qelt {
namespace {

constinit InternedName name_attribute{"__name__"};
constinit InternedName all_attribute{"__all__"};

// The interpreter's method record, with the storage of any text that had to be copied to get
// its NUL terminator. A function object points into it for as long as the function lives.
struct InterpreterMethod {
  PyMethodDef definition{};
  std::string name;
  std::string doc;
};

// A text for a const char* field: in place when it already ends in its NUL, else a copy.
// nullopt when a NUL stands anywhere but at the end.
std::optional<const char*> c_string_field(std::string_view text, std::string& copy) {
  if (text.empty()) {
    return "";
  }
  const std::string_view body = text.back() == '\0' ? text.substr(0, text.size() - 1) : text;
  if (body.contains('\0')) {
    return std::nullopt;
  }
  if (body.size() < text.size()) {
    return text.data();
  }
  copy.assign(body);
  return copy.c_str();
}

}  // namespace

Result<ScopeBorrowed<PyObject*>> new_function_object(const OpenScope& scope, const FunctionRecord& record,
                                                     PyObject* module) {
  const char* module_name = PyModule_GetName(module);
  if (module_name == nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  const ScopeBorrowed<PyObject*> module_name_text = temporary_str(scope, module_name);

  auto method = std::make_unique<InterpreterMethod>();
  const std::optional<const char*> name = c_string_field(record.name, method->name);
  if (!name) {
    return std::unexpected(value_error(compatibility::nul_in_function_name));
  }
  const std::optional<const char*> doc = c_string_field(record.doc, method->doc);
  if (!doc) {
    return std::unexpected(value_error(compatibility::nul_in_function_doc));
  }
  method->definition = PyMethodDef{*name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.entry)),
                                   METH_FASTCALL | METH_KEYWORDS, *doc};
  if (record.define != nullptr) {
    record.define();
  }

  Result<Ref> function = checked(PyCMethod_New(&method->definition, module, module_name_text.in_scope(), nullptr));
  if (!function) {
    return propagate(function);
  }
  // Never freed: the function object refers to the record for as long as it exists.
  static_cast<void>(method.release());
  return register_temporary(scope, std::move(*function));
}

Status add_module_function(const OpenScope& scope, PyObject* module, PyObject* function) {
  Result<Ref> name = checked(PyObject_GetAttr(function, name_attribute.get().get()));
  if (!name) {
    return propagate(name);
  }
  Result<std::string_view> text = str_utf8(name->get());
  if (!text) {
    return propagate(text);
  }
  Result<ScopeBorrowed<PyObject*>> all = module_all_list(scope, module);
  if (!all) {
    return propagate(all);
  }
  const ScopeBorrowed<PyObject*> exact_name = temporary_str(scope, *text);
  // The append is the list type's own, which a subclass does not override, so only exhausted
  // memory makes it fail: a call that was not expected to fail, hence a fault. Setting the
  // attribute runs the module type's __setattr__, which may refuse (a read-only module): an
  // ordinary error for the importer, which leaves the name in __all__ without its attribute.
  if (PyList_Append(all->in_scope(), exact_name.in_scope()) == -1) {
    raise_fault("could not append __name__ to __all__: " + debug_text(PendingError::fetch().materialise(scope)));
  }
  return checked(PyObject_SetAttr(module, exact_name.in_scope(), function));
}

Status add_module_functions(const OpenScope& scope, PyObject* module, std::span<const FunctionRecord> methods) {
  for (const FunctionRecord& method : methods) {
    Result<ScopeBorrowed<PyObject*>> function = new_function_object(scope, method, module);
    if (!function) {
      return propagate(function);
    }
    if (Status added = add_module_function(scope, module, function->in_scope()); !added) {
      return added;
    }
  }
  return {};
}

Result<ScopeBorrowed<PyObject*>> module_all_list(const OpenScope& scope, PyObject* module) {
  Ref attribute_name = all_attribute.get();
  Ref all = Ref::steal(PyObject_GetAttr(module, attribute_name.get()));
  if (all) {
    if (!PyList_Check(all.get())) {
      return std::unexpected(conversion_error(all.get(), RequiredType::list));
    }
    return register_temporary(scope, std::move(all));
  }
  PendingError error = PendingError::fetch();
  if (!PyErr_GivenExceptionMatches(error.materialise(scope), PyExc_AttributeError)) {
    return std::unexpected(std::move(error));
  }
  const ScopeBorrowed<PyObject*> created = register_temporary(scope, must_succeed(PyList_New(0)));
  if (Status set = checked(PyObject_SetAttr(module, attribute_name.get(), created.in_scope())); !set) {
    return propagate(set);
  }
  return created;
}

}  // namespace qelt
