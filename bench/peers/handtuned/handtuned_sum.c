/* The hand-tuned peer: sum_as_string in C with qelt's results, messages,
   causes and contexts for every argument, written for the least work a call
   can do on the interpreter's API. It is the limit qelt is measured against:
   whatever it spends beyond this, binding and error passing cost it.

   Where qelt cannot be copied it is left alone: a NativeFault that an
   __index__ raises is qelt's own type, so here it passes unchanged, and an
   allocation failure of the result raises MemoryError. */
#include <Python.h>

#include <stdint.h>

static PyObject *name_a;
static PyObject *name_b;
static PyObject *qualname_attribute;
/* The interpreter's cached one-character strs, the very objects that
   PyUnicode_FromStringAndSize returns for a single ASCII character. */
static PyObject *one_digit[10];

/* Digits are written two per division from this table, as qelt's own
   write_decimal (src/values/decimal_str.hpp) writes them. */
static const char digit_pairs[201] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/* ---- the text that stands for an object inside a message ---- */

/* The type's __qualname__ when it is a str with UTF-8 text, else NULL with
   nothing pending: the lookup's own failure is discarded. */
static PyObject *type_qualname(PyTypeObject *type)
{
    PyObject *name = PyObject_GetAttr((PyObject *)type, qualname_attribute);
    if (name == NULL) {
        PyErr_Clear();
        return NULL;
    }
    if (!PyUnicode_Check(name)) {
        Py_DECREF(name);
        return NULL;
    }
    if (PyUnicode_AsUTF8AndSize(name, NULL) == NULL) {
        PyErr_Clear();
        Py_DECREF(name);
        return NULL;
    }
    return name;
}

/* str(obj), each lone surrogate shown as three U+FFFD; when str() fails, its
   error goes to the unraisable hook and a placeholder stands in. */
static PyObject *display_text(PyObject *obj)
{
    PyObject *text = PyObject_Str(obj);
    if (text != NULL) {
        if (PyUnicode_AsUTF8AndSize(text, NULL) != NULL)
            return text;
        /* Lone surrogates: encoded as they are, then decoded with each
           ill-formed byte replaced, which makes three U+FFFD of each. */
        PyErr_Clear();
        PyObject *bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
        Py_DECREF(text);
        if (bytes == NULL)
            return NULL;
        PyObject *lossy = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes),
                                               "replace");
        Py_DECREF(bytes);
        return lossy;
    }
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_WriteUnraisable(obj);
    PyObject *qualname = type_qualname(Py_TYPE(obj));
    if (qualname == NULL)
        return PyUnicode_FromString("<unprintable object>");
    PyObject *placeholder = PyUnicode_FromFormat("<unprintable %U object>", qualname);
    Py_DECREF(qualname);
    return placeholder;
}

/* ---- binding ---- */

static void unexpected_keyword(PyObject *name)
{
    PyObject *text = display_text(name);
    if (text == NULL)
        return;
    PyErr_Format(PyExc_TypeError, "sum_as_string() got an unexpected keyword argument '%U'", text);
    Py_DECREF(text);
}

/* The slot a keyword name fills, or -1 with the error set. Names written in
   Python source are the interned constants of the caller's code object, so
   the pointer test settles almost every call. */
static inline int keyword_slot(PyObject *name)
{
    if (name == name_a)
        return 0;
    if (name == name_b)
        return 1;
    if (!PyUnicode_Check(name)) {
        PyObject *qualname = type_qualname(Py_TYPE(name));
        if (qualname == NULL) {
            PyErr_SetString(PyExc_TypeError,
                            "'<failed to extract type name>' object cannot be converted to 'str'");
        } else {
            PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'str'", qualname);
            Py_DECREF(qualname);
        }
        return -1;
    }
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == NULL) {
        PyErr_Clear(); /* no UTF-8 text, so no parameter's name */
    } else if (size == 1 && (text[0] == 'a' || text[0] == 'b')) {
        return text[0] - 'a';
    }
    unexpected_keyword(name);
    return -1;
}

/* Every call that is not two positional arguments. */
static int bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject *slots[2])
{
    for (Py_ssize_t i = 0; i < nargs && i < 2; i++)
        slots[i] = args[i];
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError,
                     "sum_as_string() takes 2 positional arguments but %zd were given", nargs);
        return -1;
    }
    if (kwnames != NULL) {
        Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; k++) {
            int slot = keyword_slot(PyTuple_GET_ITEM(kwnames, k));
            if (slot < 0)
                return -1;
            if (slots[slot] != NULL) {
                PyErr_SetString(PyExc_TypeError, slot == 0
                    ? "sum_as_string() got multiple values for argument 'a'"
                    : "sum_as_string() got multiple values for argument 'b'");
                return -1;
            }
            slots[slot] = args[nargs + k];
        }
    }
    if (slots[0] == NULL && slots[1] == NULL) {
        PyErr_SetString(PyExc_TypeError,
                        "sum_as_string() missing 2 required positional arguments: 'a' and 'b'");
        return -1;
    }
    if (slots[0] == NULL || slots[1] == NULL) {
        PyErr_SetString(PyExc_TypeError, slots[0] == NULL
            ? "sum_as_string() missing 1 required positional argument: 'a'"
            : "sum_as_string() missing 1 required positional argument: 'b'");
        return -1;
    }
    return 0;
}

/* ---- conversion ---- */

/* An exact TypeError is restated as "argument '{name}': {text}", keeping only
   its cause; anything else passes unchanged. */
static void restate(const char *name)
{
    PyObject *error = PyErr_GetRaisedException();
    if (!Py_IS_TYPE(error, (PyTypeObject *)PyExc_TypeError)) {
        PyErr_SetRaisedException(error);
        return;
    }
    PyObject *text = display_text(error);
    if (text != NULL) {
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text);
        Py_DECREF(text);
        PyObject *restated = PyErr_GetRaisedException();
        /* Takes over the cause's reference and sets __suppress_context__. */
        PyException_SetCause(restated, PyException_GetCause(error));
        PyErr_SetRaisedException(restated);
    }
    Py_DECREF(error);
}

/* Everything but an exact int of up to 64 bits: the interpreter's own path,
   with its errors. */
static int index_to_u64(PyObject *obj, const char *name, uint64_t *out)
{
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) {
        /* What PyNumber_Index would raise, restated at once: the same text,
           and __suppress_context__ set as the restating sets it. */
        PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object cannot be interpreted as an integer",
                     name, Py_TYPE(obj)->tp_name);
        PyObject *refusal = PyErr_GetRaisedException();
        PyException_SetCause(refusal, NULL);
        PyErr_SetRaisedException(refusal);
        return -1;
    }
    PyObject *index = PyNumber_Index(obj);
    if (index == NULL) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        restate(name);
        return -1;
    }
    unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *out = value;
    return 0;
}

/* An exact int of up to 64 bits, read from its digits: lv_tag holds the digit
   count above three sign bits (0 for positive, 1 for zero, 2 for negative),
   and three 30-bit digits hold any value below 2**64 whose top digit is below
   16. Returns 0 for everything else, which takes the interpreter's path. */
static inline int read_exact(PyObject *obj, uint64_t *out)
{
    if (!PyLong_CheckExact(obj))
        return 0;
    const PyLongObject *value = (const PyLongObject *)obj;
    const digit *digits = value->long_value.ob_digit;
    if (_PyLong_IsCompact(value)) {
        Py_ssize_t compact = _PyLong_CompactValue(value);
        *out = (uint64_t)compact;
        return compact >= 0;
    }
    if (value->long_value.lv_tag == (2 << _PyLong_NON_SIZE_BITS)) {
        *out = (uint64_t)digits[0] | (uint64_t)digits[1] << PyLong_SHIFT;
        return 1;
    }
    if (value->long_value.lv_tag == (3 << _PyLong_NON_SIZE_BITS) && digits[2] < 16) {
        *out = (uint64_t)digits[0] | (uint64_t)digits[1] << PyLong_SHIFT |
               (uint64_t)digits[2] << 2 * PyLong_SHIFT;
        return 1;
    }
    return 0;
}

/* Returns 0 with *out set, or -1 with the exception set. */
static inline int to_u64(PyObject *obj, const char *name, uint64_t *out)
{
    return read_exact(obj, out) ? 0 : index_to_u64(obj, name, out);
}

/* ---- the result ---- */

static int digit_count(uint64_t value)
{
    static const uint64_t powers[20] = {
        1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u,
        1000000000u, 10000000000u, 100000000000u, 1000000000000u, 10000000000000u,
        100000000000000u, 1000000000000000u, 10000000000000000u, 100000000000000000u,
        1000000000000000000u, 10000000000000000000u,
    };
    /* log10(2) is about 1233 / 4096: the bit length gives the count or one more. */
    int guess = ((64 - __builtin_clzll(value | 1)) * 1233) >> 12;
    return guess + 1 - (value < powers[guess]);
}

/* Two digits or more: a new str, its digits written straight into its
   buffer, last first. */
static __attribute__((noinline)) PyObject *new_decimal_text(uint64_t value)
{
    int count = digit_count(value);
    PyObject *text = PyUnicode_New(count, 127);
    if (text == NULL)
        return NULL;
    /* PyUnicode_New(count, 127) makes a compact ASCII str, its data right
       after the header. */
    Py_UCS1 *end = (Py_UCS1 *)((PyASCIIObject *)text + 1) + count;
    while (value >= 100) {
        end -= 2;
        memcpy(end, digit_pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10)
        memcpy(end - 2, digit_pairs + 2 * value, 2);
    else
        end[-1] = (Py_UCS1)('0' + value);
    return text;
}

static inline PyObject *decimal_text(uint64_t value)
{
    if (value < 10)
        return Py_NewRef(one_digit[value]);
    return new_decimal_text(value);
}

/* The slow paths are functions of their own that the hot path jumps to, so
   that the hot path needs no stack frame. */

/* Any argument that is not an exact int of up to 64 bits: a is converted in
   full before b's __index__ is called. */
static __attribute__((noinline)) PyObject *sum_converted(PyObject *a, PyObject *b)
{
    uint64_t x, y;
    if (to_u64(a, "a", &x) < 0 || to_u64(b, "b", &y) < 0)
        return NULL;
    return decimal_text(x + y);
}

static inline PyObject *sum_of(PyObject *a, PyObject *b)
{
    uint64_t x, y;
    if (read_exact(a, &x) && read_exact(b, &y))
        return decimal_text(x + y);
    return sum_converted(a, b);
}

/* Every call that the two below do not settle. */
static __attribute__((noinline)) PyObject *sum_bound(PyObject *const *args, Py_ssize_t nargs,
                                                     PyObject *kwnames)
{
    PyObject *slots[2] = {NULL, NULL};
    if (bind(args, nargs, kwnames, slots) < 0)
        return NULL;
    return sum_of(slots[0], slots[1]);
}

/* The common keyword calls, each parameter once under its interned name, are
   settled by identity alone. */
static __attribute__((noinline)) PyObject *sum_by_keyword(PyObject *const *args, Py_ssize_t nargs,
                                                          PyObject *kwnames)
{
    if (kwnames != NULL && nargs + PyTuple_GET_SIZE(kwnames) == 2) {
        PyObject *first = PyTuple_GET_ITEM(kwnames, 0);
        if (nargs == 1 && first == name_b)
            return sum_of(args[0], args[1]);
        if (nargs == 0) {
            PyObject *second = PyTuple_GET_ITEM(kwnames, 1);
            if (first == name_a && second == name_b)
                return sum_of(args[0], args[1]);
            if (first == name_b && second == name_a)
                return sum_of(args[1], args[0]);
        }
    }
    return sum_bound(args, nargs, kwnames);
}

static PyObject *sum_as_string(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames)
{
    (void)self;
    if (kwnames == NULL && nargs == 2)
        return sum_of(args[0], args[1]);
    return sum_by_keyword(args, nargs, kwnames);
}

static PyMethodDef methods[] = {
    {"sum_as_string", (PyCFunction)(void (*)(void))sum_as_string, METH_FASTCALL | METH_KEYWORDS,
     "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "handtuned_sum",
    .m_doc = "The hand-tuned peer.",
    .m_methods = methods,
};

PyMODINIT_FUNC PyInit_handtuned_sum(void)
{
    name_a = PyUnicode_InternFromString("a");
    name_b = PyUnicode_InternFromString("b");
    qualname_attribute = PyUnicode_InternFromString("__qualname__");
    if (name_a == NULL || name_b == NULL || qualname_attribute == NULL)
        return NULL;
    for (int d = 0; d < 10; d++) {
        char digit = (char)('0' + d);
        if ((one_digit[d] = PyUnicode_FromStringAndSize(&digit, 1)) == NULL)
            return NULL;
    }
    return PyModule_Create(&module);
}
