// Counts the interpreter's allocations while a callable is called, so that tests can show what
// a call allocates without timing anything, and makes chosen ones among them fail, so that
// tests can show what a call does when the interpreter runs out of memory. Also leaks on
// purpose, so that tests can show the leak checks catch the leaks they are there for.

#include "probe.hpp"

#include "python/api_call.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace qelt::probe {
namespace {

constexpr std::array domains{PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

// The allocators in place before counting began, one per domain, and the count so far.
std::array<PyMemAllocatorEx, domains.size()> originals{};
std::size_t allocations = 0;

// The allocations, numbered from 0 in the order they are asked for, that fail: those from
// fail_from up to, not including, fail_until.
constexpr std::size_t never = std::numeric_limits<std::size_t>::max();
std::size_t fail_from = never;
std::size_t fail_until = never;

PyMemAllocatorEx& original(void* context) { return *static_cast<PyMemAllocatorEx*>(context); }

// Counts one allocation; true when it is to fail.
bool counted_fails() {
  const std::size_t number = allocations++;
  return number >= fail_from && number < fail_until;
}

void* counted_malloc(void* context, std::size_t size) {
  if (counted_fails()) {
    return nullptr;
  }
  return original(context).malloc(original(context).ctx, size);
}

void* counted_calloc(void* context, std::size_t count, std::size_t size) {
  if (counted_fails()) {
    return nullptr;
  }
  return original(context).calloc(original(context).ctx, count, size);
}

// A failed realloc leaves the block as it was, as the interpreter's own does.
void* counted_realloc(void* context, void* block, std::size_t size) {
  if (counted_fails()) {
    return nullptr;
  }
  return original(context).realloc(original(context).ctx, block, size);
}

void forward_free(void* context, void* block) { original(context).free(original(context).ctx, block); }

// Installs the counting allocators for as long as it lives, failing the allocations numbered
// [first_failing, end_of_failing).
class AllocationCounter {
 public:
  explicit AllocationCounter(std::size_t first_failing = never, std::size_t end_of_failing = never) {
    allocations = 0;
    fail_from = first_failing;
    fail_until = end_of_failing;
    for (std::size_t index = 0; index < domains.size(); ++index) {
      PyMem_GetAllocator(domains[index], &originals[index]);
      PyMemAllocatorEx counting{&originals[index], counted_malloc, counted_calloc, counted_realloc, forward_free};
      PyMem_SetAllocator(domains[index], &counting);
    }
  }
  ~AllocationCounter() {
    for (std::size_t index = 0; index < domains.size(); ++index) {
      PyMem_SetAllocator(domains[index], &originals[index]);
    }
    fail_from = never;
    fail_until = never;
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
};

// The positional values and keyword names of a call given as a vector (a tuple of the
// positional values followed by one value per name) and its names (a tuple, or None).
struct VectorCall {
  PyObject* const* vector;
  std::size_t positional;
  PyObject* kwnames;
};

Result<VectorCall> vector_call(PyObject* values, PyObject* names) {
  if (!PyTuple_Check(values) || (names != Py_None && !PyTuple_Check(names))) {
    return std::unexpected(type_error("the values and names must be tuples"));
  }
  PyObject* kwnames = names == Py_None ? nullptr : names;
  const Py_ssize_t positional = PyTuple_GET_SIZE(values) - (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
  if (positional < 0) {
    return std::unexpected(value_error("more names than values"));
  }
  return VectorCall{&PyTuple_GET_ITEM(values, 0), static_cast<std::size_t>(positional), kwnames};
}

Result<std::size_t> allocation_number(PyObject* number) {
  if (number == Py_None) {
    return never;
  }
  const std::size_t value = PyLong_AsSize_t(number);
  if (value == std::numeric_limits<std::size_t>::max() && PyErr_Occurred() != nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  return value;
}

// count_allocations(callable, args, kwnames, calls) -> the number of allocations made while
// callable was fast-called `calls` times with the vector args (positional values, then one
// value per name in kwnames, a tuple or None), each result released at once.
Result<Ref> count_allocations(const OpenScope& /*scope*/, Arguments args) {
  Result<VectorCall> call = vector_call(args[1], args[2]);
  if (!call) {
    return propagate(call);
  }
  const Py_ssize_t calls = PyLong_AsSsize_t(args[3]);
  if (calls < 0) {
    return std::unexpected(value_error("the number of calls cannot be negative"));
  }
  std::size_t counted = 0;
  {
    const AllocationCounter counter;
    for (Py_ssize_t index = 0; index < calls; ++index) {
      PyObject* result = PyObject_Vectorcall(args[0], call->vector, call->positional, call->kwnames);
      if (result == nullptr) {
        break;
      }
      Py_DECREF(result);
    }
    counted = allocations;
  }
  if (PyErr_Occurred() != nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  return checked(PyLong_FromSize_t(counted));
}

// call_failing(callable, args, kwnames, first, end) -> (result, exception, allocations):
// fast-calls callable once, as count_allocations does, while the interpreter's allocations
// numbered first up to, not including, end (None: no end; first None: none) fail. Returns
// what the call returned or raised (the other one None) and how many allocations it asked
// for. The exception is taken as it is: nothing is made of a NativeFault among them.
Result<Ref> call_failing(const OpenScope& /*scope*/, Arguments args) {
  Result<VectorCall> call = vector_call(args[1], args[2]);
  if (!call) {
    return propagate(call);
  }
  Result<std::size_t> first = allocation_number(args[3]);
  if (!first) {
    return propagate(first);
  }
  Result<std::size_t> end = allocation_number(args[4]);
  if (!end) {
    return propagate(end);
  }
  Ref result;
  std::size_t counted = 0;
  {
    const AllocationCounter counter(*first, *end);
    result = Ref::steal(PyObject_Vectorcall(args[0], call->vector, call->positional, call->kwnames));
    counted = allocations;
  }
  Ref exception = Ref::steal(PyErr_GetRaisedException());
  return checked(Py_BuildValue("(NNn)", result ? result.release() : Py_NewRef(Py_None),
                               exception ? exception.release() : Py_NewRef(Py_None), static_cast<Py_ssize_t>(counted)));
}

// leak_reference(object) takes a reference to the object and never gives it back.
Result<Ref> leak_reference(const OpenScope& /*scope*/, Arguments args) {
  Py_INCREF(args[0]);
  return Ref::borrow(Py_None);
}

// leak_object() makes a new object and never releases it.
Result<Ref> leak_object(const OpenScope& /*scope*/, Arguments /*args*/) {
  if (PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)) == nullptr) {
    return std::unexpected(PendingError::fetch());
  }
  return Ref::borrow(Py_None);
}

}  // namespace

Status add_alloc_probes(const OpenScope& scope, PyObject* module) {
  const std::array probes{
      probe_method<count_allocations, 4>("count_allocations"),
      probe_method<call_failing, 5>("call_failing"),
      probe_method<leak_reference, 1>("leak_reference"),
      probe_method<leak_object, 0>("leak_object"),
  };
  return add_module_functions(scope, module, probes);
}

}  // namespace qelt::probe
