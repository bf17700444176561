"""Functions whose bodies take C++ values. Every shape of signature the binder accepts can have
one: each argument reaches the body converted to its parameter's type, an optional argument
left out (or given None, its default) as an empty std::optional, on the tier that reads exact ints and on the one that
converts through __index__ alike; a call that does not fit is refused as a Python function of
the same signature refuses it; a body may refuse a call itself; and a definition that breaks a
rule of the typed tier does not compile, naming the rule.

The probe's typed functions are defined as sum_as_string is, and return the tuple of the values
their body was given.
"""

from __future__ import annotations

import inspect
import operator
import re

import pytest

from helpers import Index, without_suggestion


# Python functions of the same signatures, returning what the native bodies return. They live at
# module level so that their names, which the interpreter's messages start with, match.
def typed_one(x):
    return (x,)


def typed_none():
    return ()


def typed_opt(x, y=None):
    return (x, y)


def typed_po(x, y, /, z=None):
    return (x, y, z)


def typed_kw(a, *, k, j=None):
    return (a, k, j)


def typed_kwonly(*, k=None, j):
    return (k, j)


def typed_fixed(x):
    return (x,)


SHAPES = {
    function.__name__: function
    for function in (typed_one, typed_none, typed_opt, typed_po, typed_kw, typed_kwonly, typed_fixed)
}

# (shape, positional arguments, keyword arguments): calls that fit, by position, by keyword in
# declaration order, with the last two swapped, in another order, and optional arguments left
# out; and calls that do not fit.
CALLS = [
    ("typed_one", (1,), {}),
    ("typed_one", (), {"x": 1}),
    ("typed_one", (), {}),
    ("typed_one", (1, 2), {}),
    ("typed_one", (), {"y": 1}),
    ("typed_one", (1,), {"x": 1}),
    ("typed_none", (), {}),
    ("typed_fixed", (1,), {}),
    ("typed_fixed", (), {"x": 1}),
    ("typed_fixed", (), {}),
    ("typed_none", (1,), {}),
    ("typed_none", (), {"x": 1}),
    ("typed_opt", (1,), {}),
    ("typed_opt", (1, 2), {}),
    ("typed_opt", (), {"x": 1}),
    ("typed_opt", (1,), {"y": 2}),
    ("typed_opt", (), {"x": 1, "y": 2}),
    ("typed_opt", (), {"y": 2, "x": 1}),
    ("typed_opt", (), {"y": 2}),
    ("typed_opt", (1, 2, 3), {}),
    # None, the default the signature shows, is the argument left out.
    ("typed_opt", (1, None), {}),
    ("typed_opt", (), {"y": None, "x": 1}),
    ("typed_po", (1, 2), {}),
    ("typed_po", (1, 2, 3), {}),
    ("typed_po", (1, 2), {"z": 3}),
    ("typed_po", (1,), {}),
    ("typed_po", (1, 2, 3, 4), {}),
    ("typed_po", (1, 2, None), {}),
    ("typed_kw", (1,), {"k": 2}),
    ("typed_kw", (1,), {"k": 2, "j": 3}),
    ("typed_kw", (1,), {"j": 3, "k": 2}),
    ("typed_kw", (), {"a": 1, "k": 2}),
    ("typed_kw", (), {"k": 2, "a": 1}),
    ("typed_kw", (), {"j": 3, "a": 1, "k": 2}),
    ("typed_kw", (1,), {}),
    ("typed_kw", (1,), {"j": 3}),
    ("typed_kw", (), {"k": 2}),
    ("typed_kw", (1,), {"k": 2, "j": None}),
    ("typed_kwonly", (), {"j": 2}),
    ("typed_kwonly", (), {"k": 1, "j": 2}),
    ("typed_kwonly", (), {"j": 2, "k": 1}),
    ("typed_kwonly", (), {}),
    ("typed_kwonly", (), {"k": 1}),
    ("typed_kwonly", (1,), {}),
    ("typed_kwonly", (), {"k": None, "j": 2}),
]


def exact(value):
    """The argument as it stands: an int is read, not converted."""
    return value


def as_index(value):
    """The argument as an object that only __index__ makes an integer: converted, not read."""
    return Index(value) if isinstance(value, int) else value


def outcome(function, args, kwargs):
    """What the call returns, its values as ints; or the type and message of its refusal, a
    Python function's read as qelt words it on purpose (test_argument_binding.py lists why): no
    guess at a keyword meant, a missing keyword-only parameter called a keyword argument, and
    the count of positional parameters followed by the plural."""
    try:
        returned = function(*args, **kwargs)
    except TypeError as refusal:
        parameters = inspect.signature(SHAPES[function.__name__]).parameters
        message = (
            without_suggestion(str(refusal), parameters)
            .replace("keyword-only argument", "keyword argument")
            .replace("takes 1 positional argument but", "takes 1 positional arguments but")
        )
        return "TypeError", message
    return tuple(None if value is None else operator.index(value) for value in returned)


def call_text(shape, args, kwargs) -> str:
    return f"{shape}({', '.join([*map(repr, args), *(f'{name}={value!r}' for name, value in kwargs.items())])})"


@pytest.mark.parametrize("argument", [exact, as_index], ids=["exact", "converted"])
@pytest.mark.parametrize(("shape", "args", "kwargs"), CALLS, ids=[call_text(*call) for call in CALLS])
def test_a_typed_body_gets_the_values_a_python_function_of_its_signature_gets(probe, shape, args, kwargs, argument):
    args = tuple(map(argument, args))
    kwargs = {name: argument(value) for name, value in kwargs.items()}
    assert outcome(getattr(probe, shape), args, kwargs) == outcome(SHAPES[shape], args, kwargs)


# (shape, positional arguments, keyword arguments, exception type, message): an argument that its
# parameter's type does not take, optional or keyword-only, is refused as sum_as_string refuses
# one, named by its parameter.
CONVERSION_REFUSALS = [
    ("typed_opt", (1, 1.5), {}, TypeError, "argument 'y': 'float' object cannot be interpreted as an integer"),
    ("typed_opt", (1,), {"y": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("typed_po", (1, 2, 2**64), {}, OverflowError, "int too big to convert"),
    ("typed_kw", (1,), {"k": "2"}, TypeError, "argument 'k': 'str' object cannot be interpreted as an integer"),
    # None stands for a left-out optional argument only; a required parameter refuses it.
    ("typed_kw", (1,), {"k": None}, TypeError, "argument 'k': 'NoneType' object cannot be interpreted as an integer"),
    ("typed_po", (None, 2), {}, TypeError, "argument 'x': 'NoneType' object cannot be interpreted as an integer"),
    ("typed_kwonly", (), {"j": Index(-1)}, OverflowError, "can't convert negative int to unsigned"),
]  # fmt: skip


@pytest.mark.parametrize(("shape", "args", "kwargs", "kind", "message"), CONVERSION_REFUSALS)
def test_an_argument_its_parameters_type_does_not_take_is_refused_naming_the_parameter(
    probe, shape, args, kwargs, kind, message
):
    with pytest.raises(kind) as refused:
        getattr(probe, shape)(*args, **kwargs)
    assert type(refused.value) is kind
    assert str(refused.value) == message


@pytest.mark.parametrize("argument", [exact, as_index], ids=["exact", "converted"])
def test_a_typed_body_refuses_with_its_own_exception_and_text(probe, argument):
    assert probe.typed_div(argument(7), argument(2)) == (3,)
    with pytest.raises(ZeroDivisionError) as refused:
        probe.typed_div(argument(7), argument(0))
    assert type(refused.value) is ZeroDivisionError
    assert refused.value.args == ("typed_div() cannot divide by zero",)
    # The next call starts afresh.
    assert probe.typed_div(argument(9), argument(3)) == (3,)


@pytest.mark.parametrize("argument", [exact, as_index], ids=["exact", "converted"])
@pytest.mark.parametrize("value", [0, 5, 2**63 - 1])
def test_a_refusal_shows_its_values_in_its_message(probe, argument, value):
    # A text, an unsigned and a signed number, and a % of the message's own, as written.
    with pytest.raises(ValueError) as refused:
        probe.typed_shown(argument(value))
    assert type(refused.value) is ValueError
    assert refused.value.args == (f"'x' got {value}, so {-value} (100%)",)


def test_a_typed_bodys_refusal_asks_cpp_for_no_memory(run_child):
    child = run_child("typed_refusal_without_new.py", new_shim=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["0 typed_div() cannot divide by zero"] * 2 + ["True"]


@pytest.mark.parametrize("shape", SHAPES)
def test_the_signature_line_of_a_typed_function_is_derived_from_its_signature(probe, shape):
    native = getattr(probe, shape)
    assert native.__name__ == shape
    # Read by the interpreter from the doc's first line, which the doc then no longer shows.
    assert native.__text_signature__ == str(inspect.signature(SHAPES[shape]))
    assert not native.__doc__.startswith(shape)


# --- The guide's worked examples ---
# The functions that docs/adding-a-function.md shows, set beside Python functions of the same
# signatures and results (u64 arithmetic wraps modulo 2**64).


def scaled_sum(a, /, b=None, *, factor):
    b = 0 if b is None else operator.index(b)
    return str((operator.index(a) + b) * operator.index(factor) % 2**64)


def difference(a, b):
    a, b = operator.index(a), operator.index(b)
    if b > a:
        raise ValueError(f"difference() needs b <= a, got {a} and {b}")
    return str(a - b)


GUIDE = {function.__name__: function for function in (scaled_sum, difference)}

GUIDE_CALLS = [
    ("scaled_sum", (1, 2), {"factor": 3}),
    ("scaled_sum", (1,), {"factor": 3}),
    ("scaled_sum", (1, None), {"factor": 3}),
    ("scaled_sum", (1,), {"b": 2, "factor": 3}),
    ("scaled_sum", (1,), {"factor": 3, "b": 2}),
    ("scaled_sum", (2**63, 2**63), {"factor": 2}),
    ("scaled_sum", (1, 2), {}),
    ("scaled_sum", (), {"a": 1, "factor": 3}),
    ("scaled_sum", (1, 2, 3), {}),
    ("difference", (5, 3), {}),
    ("difference", (3, 3), {}),
    ("difference", (3, 5), {}),
    ("difference", (0, 2**64 - 1), {}),
    ("difference", (), {"b": 5, "a": 3}),
]


def guide_outcome(function, args, kwargs):
    """The result, or the type and message of the refusal, worded as qelt words a missing
    keyword-only argument."""
    try:
        return function(*args, **kwargs)
    except (TypeError, ValueError) as refusal:
        return type(refusal), str(refusal).replace("keyword-only argument", "keyword argument")


@pytest.mark.parametrize("argument", [exact, as_index], ids=["exact", "converted"])
@pytest.mark.parametrize(("name", "args", "kwargs"), GUIDE_CALLS, ids=[call_text(*call) for call in GUIDE_CALLS])
def test_the_guides_examples_do_what_their_python_counterparts_do(probe, name, args, kwargs, argument):
    args = tuple(map(argument, args))
    kwargs = {key: argument(value) for key, value in kwargs.items()}
    assert guide_outcome(getattr(probe, name), args, kwargs) == guide_outcome(GUIDE[name], args, kwargs)


@pytest.mark.parametrize("name", GUIDE)
def test_the_guides_examples_show_the_signature_they_declare(probe, name):
    assert inspect.signature(getattr(probe, name)) == inspect.signature(GUIDE[name])


def test_a_refusal_with_values_asks_cpp_for_no_memory(run_child):
    child = run_child("typed_refusal_without_new.py", "difference", new_shim=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["0 difference() needs b <= a, got 3 and 18446744073709551615"] * 2 + ["True"]


# --- What does not compile ---

TYPED_HEAD = """#include "binding/call_path.hpp"
#include <array>
#include <cstdint>
#include <optional>
namespace qelt { extern const FunctionRecord declared_record; }
namespace {
using u64 = std::uint64_t;
constexpr std::array<std::string_view, 2> names{"x", "y"};
constexpr qelt::SignatureDef opt{.function = "opt", .positional = names, .keyword_only = {}, .owner_class = {},
                                 .positional_only = 0, .required_positional = 1};
// A signature read from the function object at run time, as a probe's binder reads its own.
struct RunTimeSignature {
  static constexpr std::size_t slot_capacity = 2;
  static const qelt::SignatureDef& signature(PyObject*) noexcept { return opt; }
  static const qelt::SignatureCells& cells(PyObject*) noexcept { static const qelt::SignatureCells none; return none; }
};
"""
# Each definition stands on the line after TYPED_HEAD.
TYPED_LINE = f"snippet.cpp:{TYPED_HEAD.count(chr(10)) + 1}:"
TYPED_TAIL = "\n}\n"


def typed_definition(body: str, record: str = "constexpr auto record = qelt::CallPath<Opt>::record();") -> str:
    """A function Opt of the signature opt(x, y=None) with the typed body, and its record."""
    return f'struct Opt : qelt::FixedSignature<opt> {{ static constexpr std::string_view doc = ""; {body} }}; {record}'


def declared_definition(signature: str, parameters: str = "u64, std::optional<u64>") -> str:
    """A function Opt declared by the signature's text, with a typed body, and its record."""
    return (
        f'struct Opt : qelt::Declared<"{signature}"> {{ static constexpr std::string_view doc = "";'
        f" static PyObject* body({parameters}) noexcept {{ return nullptr; }} }};"
        " constexpr auto record = qelt::CallPath<Opt>::record();"
    )


COMPILES = {
    "a refusal with values": typed_definition(
        "static qelt::Refusable body(u64 x, std::optional<u64>) noexcept {"
        ' return std::unexpected(qelt::Refusal::with_values<"no {} for {}, 100%">('
        '&PyExc_ValueError, x, std::string_view("x"))); }'
    ),
    "a typed body that keeps every rule": typed_definition(
        "static PyObject* body(u64, std::optional<u64>) noexcept { return nullptr; }"
    ),
    "a refusing body": typed_definition(
        "static qelt::Refusable body(u64, std::optional<u64>) noexcept { return qelt::Refusable(nullptr); }"
    ),
    "a record defined beside its declaration": typed_definition(
        "static PyObject* body(u64, std::optional<u64>) noexcept { return nullptr; }", ""
    )
    + " } QELT_DEFINE_FUNCTION_RECORD(qelt::declared_record, Opt); namespace {",
}


@pytest.mark.parametrize("definition", COMPILES.values(), ids=COMPILES.keys())
def test_a_definition_within_the_rules_of_the_typed_tier_compiles(compile_source, definition):
    compiled = compile_source(f"{TYPED_HEAD}{definition}{TYPED_TAIL}")
    assert compiled.returncode == 0, compiled.stderr


OPTIONAL_RULE = (
    "the parameter of an optional argument is a std::optional in a typed body, since the call may leave it out; "
    "the parameter of a required argument is not"
)
# (definition, the text of the rule it breaks, as the compiler's message quotes it)
BREAKS_A_RULE = {
    "an optional argument read as a plain value": (
        typed_definition("static PyObject* body(u64, u64) noexcept { return nullptr; }"),
        OPTIONAL_RULE,
    ),
    "a required argument read as an optional": (
        typed_definition("static PyObject* body(std::optional<u64>, std::optional<u64>) noexcept { return nullptr; }"),
        OPTIONAL_RULE,
    ),
    "a parameter too few": (
        typed_definition("static PyObject* body(u64) noexcept { return nullptr; }"),
        "a typed body takes one parameter for each slot of its signature",
    ),
    "a parameter of a type no reader reads": (
        typed_definition("static PyObject* body(u64, std::optional<double>) noexcept { return nullptr; }"),
        "each parameter of a typed body is of a type that has an ArgumentReader",
    ),
    "a typed body on a signature read at run time": (
        "struct Typed : RunTimeSignature {"
        " static PyObject* body(u64, std::optional<u64>) noexcept { return nullptr; } };"
        " static_assert(sizeof(qelt::CallPath<Typed>) > 0);",
        "a typed body needs a signature fixed when the module is built",
    ),
    "a refusal of a text made at run time": (
        typed_definition(
            "static qelt::Refusable body(u64, std::optional<u64>) noexcept {"
            ' char text[] = "no"; return std::unexpected(qelt::Refusal(&PyExc_ValueError, text)); }'
        ),
        "is not a constant expression",
    ),
    "a declared signature of more parameters than the body takes": (
        declared_definition("opt(x, y=None, z=None)"),
        "a typed body takes one parameter for each slot of its signature",
    ),
    "a refusal with a value and no place for it": (
        typed_definition(
            "static qelt::Refusable body(u64 x, std::optional<u64>) noexcept {"
            ' return std::unexpected(qelt::Refusal::with_values<"no">(&PyExc_ValueError, x)); }'
        ),
        "the_message_has_not_one_placeholder_per_value",
    ),
    "a refusal with a place for a value it does not give": (
        typed_definition(
            "static qelt::Refusable body(u64, std::optional<u64>) noexcept {"
            ' return std::unexpected(qelt::Refusal::with_values<"no {}">(&PyExc_ValueError)); }'
        ),
        "the_message_has_not_one_placeholder_per_value",
    ),
    "a refusal showing a value of a type it cannot show": (
        typed_definition(
            "static qelt::Refusable body(u64, std::optional<u64>) noexcept {"
            ' return std::unexpected(qelt::Refusal::with_values<"no {}">(&PyExc_ValueError, 1.5)); }'
        ),
        "RefusalValue",
    ),
    "a record defined without its declaration in sight": (
        typed_definition("static PyObject* body(u64, std::optional<u64>) noexcept { return nullptr; }", "")
        + " } QELT_DEFINE_FUNCTION_RECORD(qelt::undeclared_record, Opt); namespace {",
        "undeclared_record",
    ),
}


# (signature text, the fault its compile error names)
MALFORMED_SIGNATURES = {
    "a name that is no identifier": ("opt(x, 2y=None)", "a_name_is_not_an_identifier"),
    "a keyword as a name": ("opt(x, class=None)", "a_name_is_not_an_identifier"),
    "a function name that is no identifier": ("o-pt(x, y=None)", "a_name_is_not_an_identifier"),
    "a name used twice": ("opt(x, x=None)", "a_name_is_used_twice"),
    "a name used twice across the star": ("opt(x, *, x=None)", "a_name_is_used_twice"),
    "a default other than None": ("opt(x, y=0)", "a_default_is_not_None"),
    "a required positional parameter after an optional one": (
        "opt(x=None, y)", "a_required_positional_parameter_follows_an_optional_one"
    ),
    "a slash first": ("opt(/, x, y=None)", "a_slash_stands_first_twice_or_after_the_star"),
    "a slash twice": ("opt(x, /, y=None, /)", "a_slash_stands_first_twice_or_after_the_star"),
    "a slash after the star": ("opt(x, *, y=None, /)", "a_slash_stands_first_twice_or_after_the_star"),
    "a star twice": ("opt(x, *, *, y=None)", "a_star_stands_twice_or_without_keyword_only_parameters_after_it"),
    "a star at the end": ("opt(x, y=None, *)", "a_star_stands_twice_or_without_keyword_only_parameters_after_it"),
    "a collector of surplus arguments": ("opt(x, *args)", "star_args_and_star_star_kwargs_are_not_supported"),
    "no parentheses": ("opt x, y=None", "the_text_is_not_a_name_then_parameters_in_parentheses"),
    "an empty parameter": ("opt(x, , y=None)", "the_text_is_not_a_name_then_parameters_in_parentheses"),
}  # fmt: skip


@pytest.mark.parametrize(("signature", "fault"), MALFORMED_SIGNATURES.values(), ids=MALFORMED_SIGNATURES.keys())
def test_a_malformed_signature_text_does_not_compile_and_its_error_names_the_fault(compile_source, signature, fault):
    compiled = compile_source(f"{TYPED_HEAD}{declared_definition(signature)}{TYPED_TAIL}")
    assert compiled.returncode != 0
    assert TYPED_LINE in compiled.stderr, compiled.stderr
    # g++ names the function qualified, clang alone.
    assert re.search(rf"\b{fault}\b", compiled.stderr), compiled.stderr


@pytest.mark.parametrize(
    "signature", ["opt(x, y=None)", "  opt ( x ,y = None )  ", "opt(x, /, y=None)", "opt(x, *, y=None)"]
)
def test_a_signature_text_python_would_accept_compiles(compile_source, signature):
    compiled = compile_source(f"{TYPED_HEAD}{declared_definition(signature)}{TYPED_TAIL}")
    assert compiled.returncode == 0, compiled.stderr


@pytest.mark.parametrize(("definition", "rule"), BREAKS_A_RULE.values(), ids=BREAKS_A_RULE.keys())
def test_a_definition_that_breaks_a_rule_of_the_typed_tier_does_not_compile_and_names_it(
    compile_source, definition, rule
):
    compiled = compile_source(f"{TYPED_HEAD}{definition}{TYPED_TAIL}")
    assert compiled.returncode != 0
    assert TYPED_LINE in compiled.stderr, compiled.stderr
    assert rule in " ".join(compiled.stderr.split()), compiled.stderr


def test_a_refusal_whose_message_cannot_be_made_is_the_fault_of_a_str_that_could_not_be_made(probe, native_fault):
    # The body's refusal makes its message's str, then the exception: the str is one that
    # cannot fail to be made, so its failure is the fault any body's result str gives; the
    # exception's is the interpreter's MemoryError.
    _, _, count = probe.call_failing(probe.typed_div, (7, 0), None, None, None)
    raised = [probe.call_failing(probe.typed_div, (7, 0), None, number, number + 1)[1] for number in range(count)]
    assert [(type(error), error.args) for error in raised] == [
        (native_fault, ("Python API call failed",)),
        (MemoryError, ()),
    ]
