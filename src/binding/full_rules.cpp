// The binder of signatures made at run time.
#include "binding/full_rules.hpp"

namespace qelt {

Status bind_arguments(const OpenScope& scope, const SignatureDef& signature, const SignatureCells& cells,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots) {
  return bind_by_full_rules(scope, SignatureAtRunTime{signature}, cells, args, nargs, kwnames, slots);
}

}  // namespace qelt
