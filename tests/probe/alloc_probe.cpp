// Counts the interpreter's allocations while a callable is called many times, so that tests
// can show what a call allocates without timing anything.

#include "probe_module.hpp"

#include "boundary/api_call.hpp"

#include <array>
#include <cstddef>

namespace qelt::probe {
namespace {

constexpr std::array domains{PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

// The allocators in place before counting began, one per domain, and the count so far.
std::array<PyMemAllocatorEx, domains.size()> originals{};
std::size_t allocations = 0;

PyMemAllocatorEx& original(void* context) { return *static_cast<PyMemAllocatorEx*>(context); }

void* counted_malloc(void* context, std::size_t size) {
  ++allocations;
  return original(context).malloc(original(context).ctx, size);
}

void* counted_calloc(void* context, std::size_t count, std::size_t size) {
  ++allocations;
  return original(context).calloc(original(context).ctx, count, size);
}

void* counted_realloc(void* context, void* block, std::size_t size) {
  ++allocations;
  return original(context).realloc(original(context).ctx, block, size);
}

void forward_free(void* context, void* block) { original(context).free(original(context).ctx, block); }

// Installs the counting allocators for as long as it lives.
class AllocationCounter {
 public:
  AllocationCounter() {
    allocations = 0;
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
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
};

// count_allocations(callable, args, kwnames, calls) -> the number of allocations made while
// callable was fast-called `calls` times with the vector args (positional values, then one
// value per name in kwnames, a tuple or None), each result released at once.
PyObject* count_allocations(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return run_entry([=]() -> Result<Ref> {
    if (nargs != 4 || !PyTuple_Check(args[1]) || (args[2] != Py_None && !PyTuple_Check(args[2]))) {
      return std::unexpected(
          PendingError::with_message(&PyExc_TypeError, "count_allocations(callable, args, kwnames, calls)"));
    }
    PyObject* kwnames = args[2] == Py_None ? nullptr : args[2];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const Py_ssize_t positional = PyTuple_GET_SIZE(args[1]) - keywords;
    const Py_ssize_t calls = PyLong_AsSsize_t(args[3]);
    if (positional < 0 || calls < 0) {
      return std::unexpected(PendingError::with_message(&PyExc_ValueError, "more names than values, or no calls"));
    }
    PyObject* const* vector = &PyTuple_GET_ITEM(args[1], 0);
    std::size_t counted = 0;
    {
      const AllocationCounter counter;
      for (Py_ssize_t call = 0; call < calls; ++call) {
        PyObject* result = PyObject_Vectorcall(args[0], vector, static_cast<std::size_t>(positional), kwnames);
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
  });
}

constexpr char count_allocations_name[] = "count_allocations";

const std::array probes{
    MethodRecord{count_allocations_name, entry_of(&count_allocations), METH_FASTCALL | METH_KEYWORDS, ""},
};

ModuleRecord record{.definition = probe_definition("qelt_probe_alloc"), .initialiser = add_probes<probes>};

}  // namespace
}  // namespace qelt::probe

PyMODINIT_FUNC PyInit_qelt_probe_alloc() { return qelt::probe::init_probe(qelt::probe::record); }
