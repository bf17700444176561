"""Importing qelt: the module the entry hands out, its one-time initialisation, and the record
behind it, driven through module records of the probe's own where Python cannot reach."""

from __future__ import annotations

import ctypes
import gc
import importlib
import sys
import types
import weakref

import pytest
import qelt

import subinterpreters
from helpers import LONE_LOCAL, QELT_FOLDER


def this_interpreter() -> int:
    return subinterpreters.current()


# --- qelt as an import yields it -----------------------------------------------------------


def test_import_yields_the_module_named_qelt_with_its_one_sentence_docstring():
    assert isinstance(qelt, types.ModuleType)
    assert qelt.__name__ == "qelt"
    doc = qelt.__doc__
    assert isinstance(doc, str)
    assert "Python module" in doc and "native" in doc
    assert doc.endswith(".") and doc.count(".") == 1 and "\n" not in doc


# The module's functions, as the initialiser set them, in the order it set them: read before any
# test here takes one away.
FUNCTIONS = {name: value for name, value in vars(qelt).items() if isinstance(value, types.BuiltinFunctionType)}


def test_all_lists_each_function_of_the_module_once_in_the_order_of_its_list():
    assert type(qelt.__all__) is list
    assert "sum_as_string" in FUNCTIONS
    assert qelt.__all__ == list(FUNCTIONS)
    assert all(type(name) is str for name in qelt.__all__)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_each_function_is_a_builtin_bound_to_the_module_under_its_own_name(name):
    function = FUNCTIONS[name]
    assert function.__name__ == name
    assert function.__self__ is qelt
    assert function.__module__ == "qelt"


def test_sum_as_string_is_a_builtin_bound_to_the_module():
    function = qelt.sum_as_string
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__name__ == "sum_as_string"
    assert function.__self__ is qelt
    assert function.__module__ == "qelt"
    assert function(1, 2) == "3"


# --- entering again --------------------------------------------------------------------------


@pytest.fixture
def qelt_restored(monkeypatch):
    """Lets a test change qelt and its place in sys.modules, and puts both back afterwards.

    The re-import looks in qelt's own folder first, so that another build of the extension
    elsewhere on sys.path (the probes' folder has one) cannot answer it.
    """
    saved = dict(vars(qelt))
    monkeypatch.syspath_prepend(QELT_FOLDER)
    yield qelt
    sys.modules["qelt"] = qelt
    for name in set(vars(qelt)) - set(saved):
        delattr(qelt, name)
    vars(qelt).update(saved)


def test_reimport_after_removal_from_sys_modules_yields_the_module_as_it_was_left(qelt_restored):
    function = qelt.sum_as_string
    all_list = qelt.__all__
    listed = list(all_list)
    marker = object()
    qelt.marker = marker
    for name in FUNCTIONS:
        delattr(qelt, name)
    del sys.modules["qelt"]

    again = importlib.import_module("qelt")

    assert again is qelt
    assert sys.modules["qelt"] is qelt
    assert qelt.marker is marker
    # The initialiser did not run again: it would have brought the functions back.
    assert not any(hasattr(qelt, name) for name in FUNCTIONS)
    assert qelt.__all__ is all_list and all_list == listed
    assert function(2, 3) == "5"


def test_calling_the_entry_again_returns_the_same_module_with_one_more_reference():
    entry = ctypes.PyDLL(qelt.__file__).PyInit_qelt
    entry.argtypes = []
    entry.restype = ctypes.py_object

    before = sys.getrefcount(qelt)
    again = entry()  # ctypes hands the entry's new reference over to `again`
    after = sys.getrefcount(qelt)

    assert again is qelt
    assert after == before + 1
    # Nothing was added again: each function listed once, the same object as before.
    assert qelt.__all__ == list(FUNCTIONS)
    assert all(getattr(qelt, name) is function for name, function in FUNCTIONS.items())
    del again
    assert sys.getrefcount(qelt) == before


# --- module records of the probe -------------------------------------------------------------
# Each case names a record of the probe's own with its own initialiser: it calls the hook that
# acquire() is given with the new module, then adds the case's functions. A record that fails
# stays claimed, so "failing" serves every failure; a record that succeeds is spent.


class Witness:
    """A hook that keeps only weak references to the modules it is shown."""

    def __init__(self, exception: BaseException | None = None) -> None:
        self.modules: list[weakref.ref] = []
        self.exception = exception

    def __call__(self, module: types.ModuleType) -> None:
        self.modules.append(weakref.ref(module))
        del module  # the traceback of a raise below must not keep the module alive
        if self.exception is not None:
            raise self.exception

    def alive(self) -> list[types.ModuleType | None]:
        return [module() for module in self.modules]


def test_a_failed_creation_leaves_the_record_claimed_and_the_next_acquire_retries(probe):
    assert probe.record_state("retry") == (-1, None)
    refusal = RuntimeError("the first creation fails")
    failing = Witness(refusal)

    with pytest.raises(RuntimeError) as raised:
        probe.acquire("retry", failing)

    assert raised.value is refusal
    assert probe.record_state("retry") == (this_interpreter(), None)
    assert failing.alive() == [None], "the module of the failed creation is released"

    succeeding = Witness()
    module = probe.acquire("retry", succeeding)

    assert succeeding.alive() == [module]
    assert probe.record_state("retry") == (this_interpreter(), module)
    assert module.__name__ == "probe_retry"
    assert module.__all__ == ["echo"]
    assert module.echo(1, "two") == (1, "two")

    later = Witness()
    assert probe.acquire("retry", later) is module
    assert later.modules == [], "a ready record does not run its initialiser again"


def test_the_first_acquire_leaves_one_reference_with_the_cache_and_one_with_the_caller(probe):
    module = probe.acquire("counted")
    # `module` and the cache; the record adds no functions, so nothing else refers to the module.
    assert sys.getrefcount(module) == LONE_LOCAL + 1
    again = probe.acquire("counted")
    assert again is module
    assert sys.getrefcount(module) == LONE_LOCAL + 2
    del again
    assert sys.getrefcount(module) == LONE_LOCAL + 1


def test_a_module_stored_while_the_initialiser_runs_wins_and_the_new_one_is_released(probe):
    # The reentrant record's initialiser acquires its own record once more, which makes,
    # fills and stores a second module before the first one is filled.
    witness = Witness()
    module = probe.acquire("reentrant", witness)

    outer, inner = witness.modules
    assert module is inner()
    assert probe.record_state("reentrant")[1] is module
    assert module.__all__ == ["echo"]
    # The outer module and its function refer to each other, so the collector frees them.
    gc.collect()
    assert outer() is None


@pytest.mark.parametrize(
    ("name", "doc"),
    [
        ("in_place", "A doc used in place."),  # texts that end in their NUL
        ("copied", "A copied doc."),  # texts cut from longer ones, copied up to their end
        ("no_doc", None),  # an empty doc
        ("", "A function without a name."),  # an empty name
    ],
)
def test_function_texts_with_or_without_a_trailing_nul_are_used_whole(probe, name, doc):
    module = probe.acquire("texts")
    function = getattr(module, name)
    assert function.__name__ == name
    assert function.__doc__ == doc
    assert function.__self__ is module
    assert function.__module__ == "probe_texts"
    assert function(7) == (7,)
    assert module.__all__ == ["in_place", "copied", "no_doc", ""]


@pytest.mark.parametrize(
    ("case", "message"),
    [
        ("nul_name", "function name cannot contain NUL byte."),
        ("nul_name_twice", "function name cannot contain NUL byte."),  # only one may end it
        ("nul_doc", "function doc cannot contain NUL byte."),
        ("nul_everywhere", "function name cannot contain NUL byte."),  # the name comes first
    ],
)
def test_a_nul_inside_a_function_text_is_refused_on_every_attempt(probe, case, message):
    for _ in range(2):  # the record stays claimed, so the second attempt creates again
        witness = Witness()
        with pytest.raises(ValueError) as raised:
            probe.acquire(case, witness)
        assert type(raised.value) is ValueError
        assert str(raised.value) == message
        assert probe.record_state(case) == (this_interpreter(), None)
        assert witness.alive() == [None]


def set_all_to_tuple(module):
    module.__all__ = ("echo",)


def set_all_to_str(module):
    module.__all__ = "echo"


def answer_missing_attributes_with_lookup_error(module):
    def __getattr__(name):
        raise LookupError(f"no {name} here")

    module.__getattr__ = __getattr__


@pytest.mark.parametrize(
    ("prepare", "error", "message"),
    [
        (set_all_to_tuple, TypeError, "'tuple' object cannot be converted to 'list'"),
        (set_all_to_str, TypeError, "'str' object cannot be converted to 'list'"),
        (answer_missing_attributes_with_lookup_error, LookupError, "no __all__ here"),
    ],
)
def test_a_failing_initialiser_leaves_the_record_claimed_and_releases_its_module(probe, prepare, error, message):
    witness = Witness()

    def hook(module):
        witness(module)
        prepare(module)

    with pytest.raises(error) as raised:
        probe.acquire("failing", hook)

    assert type(raised.value) is error
    assert str(raised.value) == message
    assert probe.record_state("failing") == (this_interpreter(), None)
    # The function made before the failure held the module; both went when the entry returned.
    assert witness.alive() == [None]


# --- __all__ as the initialiser finds it ----------------------------------------------------


class ListOfNames(list):
    pass


def test_module_all_list_creates_a_missing_all_once(probe):
    module = types.ModuleType("plain")
    created = probe.all_list(module)
    assert type(created) is list and created == []
    assert module.__all__ is created
    assert probe.all_list(module) is created


def test_module_all_list_returns_an_existing_list_or_list_subclass_as_it_is(probe):
    module = types.ModuleType("plain")
    module.__all__ = names = ListOfNames(["x"])
    assert probe.all_list(module) is names


@pytest.mark.parametrize(
    ("value", "type_name"),
    [(("x",), "tuple"), ("x", "str"), (None, "NoneType"), ({"x": 1}, "dict")],
)
def test_module_all_list_refuses_an_all_that_is_not_a_list(probe, value, type_name):
    module = types.ModuleType("plain")
    module.__all__ = value
    with pytest.raises(TypeError) as raised:
        probe.all_list(module)
    assert str(raised.value) == f"'{type_name}' object cannot be converted to 'list'"
    assert module.__all__ is value


class MissingAll(AttributeError):
    pass


class ModuleWithProperty(types.ModuleType):
    def __init__(self, name: str, exception: BaseException) -> None:
        super().__init__(name)
        self.exception = exception

    @classmethod
    def failing(cls, exception: BaseException) -> ModuleWithProperty:
        return cls("plain", exception)

    @property
    def __all__(self):
        raise self.exception


def module_with_getattr(exception: BaseException) -> types.ModuleType:
    """A module whose __getattr__ answers every missing attribute with exception."""
    module = types.ModuleType("plain")

    def __getattr__(name):
        raise exception

    module.__getattr__ = __getattr__
    return module


@pytest.mark.parametrize("make", [module_with_getattr, ModuleWithProperty.failing])
def test_module_all_list_passes_on_a_failed_read_that_is_not_an_attribute_error(probe, make):
    exception = KeyError("__all__")
    module = make(exception)
    with pytest.raises(KeyError) as raised:
        probe.all_list(module)
    assert raised.value is exception
    assert "__all__" not in vars(module)


def test_module_all_list_treats_an_attribute_error_subclass_as_a_missing_all(probe):
    module = module_with_getattr(MissingAll("__all__"))
    created = probe.all_list(module)
    assert created == [] and vars(module)["__all__"] is created


class ReadOnlyModule(types.ModuleType):
    """Refuses to set the attributes it is given."""

    def __init__(self, name: str, refused: set[str]) -> None:
        super().__init__(name)
        vars(self)["refused"] = refused

    def __setattr__(self, name, value):
        if name in self.refused:
            raise PermissionError(f"{name} is read-only")
        super().__setattr__(name, value)


def test_module_all_list_passes_on_the_failure_to_set_a_new_all(probe):
    module = ReadOnlyModule("frozen", {"__all__"})
    with pytest.raises(PermissionError, match=r"^__all__ is read-only$"):
        probe.all_list(module)
    assert "__all__" not in vars(module)


# --- registering a function -----------------------------------------------------------------


class Named:
    """Stands for a function object: add_module_function needs no more than its __name__."""

    def __init__(self, name: object) -> None:
        self.__name__ = name


class NameText(str):
    pass


class UnreadableName:
    def __init__(self, exception: BaseException) -> None:
        self.exception = exception

    @property
    def __name__(self):
        raise self.exception


def test_add_module_function_sets_the_attribute_and_appends_to_all(probe):
    module = types.ModuleType("plain")
    module.__all__ = ["first"]

    def second():
        pass

    probe.add_function(module, second)
    probe.add_function(module, Named(NameText("third")))

    assert module.__all__ == ["first", "second", "third"]
    assert [type(name) for name in module.__all__[1:]] == [str, str]
    assert module.second is second
    assert isinstance(module.third, Named)


@pytest.mark.parametrize(("name", "type_name"), [(42, "int"), (b"bytes", "bytes"), (None, "NoneType")])
def test_add_module_function_refuses_a_name_that_is_not_a_str(probe, name, type_name):
    module = types.ModuleType("plain")
    with pytest.raises(TypeError) as raised:
        probe.add_function(module, Named(name))
    assert str(raised.value) == f"'{type_name}' object cannot be converted to 'str'"
    assert "__all__" not in vars(module)


def test_add_module_function_passes_on_a_name_that_cannot_be_read(probe):
    exception = RuntimeError("no name today")
    module = types.ModuleType("plain")
    with pytest.raises(RuntimeError) as raised:
        probe.add_function(module, UnreadableName(exception))
    assert raised.value is exception
    assert "__all__" not in vars(module)


def test_add_module_function_refuses_a_name_without_utf8_text(probe):
    module = types.ModuleType("plain")
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        probe.add_function(module, Named("lone\udc80"))
    assert "__all__" not in vars(module)


def test_add_module_function_refuses_an_all_that_is_not_a_list_before_setting_anything(probe):
    module = types.ModuleType("plain")
    module.__all__ = ("x",)
    with pytest.raises(TypeError, match=r"^'tuple' object cannot be converted to 'list'$"):
        probe.add_function(module, Named("echo"))
    assert not hasattr(module, "echo")


def test_a_name_enters_all_before_the_attribute_and_stays_when_setting_it_fails(probe):
    module = ReadOnlyModule("frozen", {"echo"})
    with pytest.raises(PermissionError, match=r"^echo is read-only$"):
        probe.add_function(module, Named("echo"))
    assert module.__all__ == ["echo"]
    assert not hasattr(module, "echo")
