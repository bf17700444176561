"""The forms an error factory takes its message in: a str made already and a literal, which ask
C++ for no memory, and a text composed at run time, which does and must be asked for by name.
A refusal's message so cannot take the form that allocates by accident."""

from __future__ import annotations

import pytest

# Each of these must compile: the forms that are meant.
MEANT = {
    "a str made already": "static_cast<void>(qelt::type_error(qelt::Ref()));",
    "a literal": 'static_cast<void>(qelt::type_error("a literal"));',
    "a constant view of a literal": (
        'static constexpr std::string_view text = "a constant"; static_cast<void>(qelt::value_error(text));'
    ),
    "a composed text, by name": 'static_cast<void>(qelt::type_error_composed(std::string("composed")));',
}

# Each of these must not compile.
NOT_MEANT = {
    "a composed text without the name that says it allocates": (
        'static_cast<void>(qelt::type_error(std::string("composed")));'
    ),
    "a composed value error without that name": 'static_cast<void>(qelt::value_error(std::string("composed")));',
    "a view known only at run time": (
        'std::string text = "run time"; static_cast<void>(qelt::type_error(std::string_view(text)));'
    ),
    "a literal that is not ASCII": 'static_cast<void>(qelt::type_error("caf\\xc3\\xa9"));',
}


@pytest.mark.parametrize("body", MEANT.values(), ids=MEANT.keys())
def test_a_message_in_a_meant_form_compiles(compile_snippet, body):
    compiled = compile_snippet(body)
    assert compiled.returncode == 0, compiled.stderr


@pytest.mark.parametrize("body", NOT_MEANT.values(), ids=NOT_MEANT.keys())
def test_a_message_in_any_other_form_does_not_compile(compile_snippet, snippet_line, body):
    compiled = compile_snippet(body)
    assert compiled.returncode != 0
    # Refused at the snippet's own line, not somewhere in the headers it includes.
    assert snippet_line in compiled.stderr, compiled.stderr
