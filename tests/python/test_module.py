"""The module's face: what it registers, in which order, under which names."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorvel
from quorvel import _quorvel

CLASSES = ["BufrMessage", "DecodedValue", "Descriptor", "ElementDefinition", "SequenceDefinition", "TableSet"]
FUNCTIONS = [
    "parse_bytes",
    "parse_file",
    "parse_all_bytes",
    "parse_all_file",
    "expand_descriptors",
    "decode_values",
    "decode_values_with_tables",
    "decode_values_with_definitions",
]
# The package's own read path (editions 2 to 4); not re-exported.
PRIVATE_FUNCTIONS = ["_parse_message", "_decode_message"]


def test_registers_classes_then_functions_in_order():
    registered = [name for name in vars(_quorvel) if not name.startswith("__")]
    assert registered == CLASSES + FUNCTIONS + PRIVATE_FUNCTIONS
    assert _quorvel.__doc__ == ""


def test_package_reexports_every_public_name():
    for name in CLASSES + FUNCTIONS:
        assert getattr(quorvel, name) is getattr(_quorvel, name)


def test_second_initialisation_returns_the_first_module():
    import importlib

    first = sys.modules.pop("quorvel._quorvel")
    try:
        again = importlib.import_module("quorvel._quorvel")
        assert again is first
    finally:
        sys.modules["quorvel._quorvel"] = first


# Classes whose instances Python may not create; TableSet and Descriptor can be constructed.
NOT_CONSTRUCTIBLE = ["BufrMessage", "DecodedValue", "ElementDefinition", "SequenceDefinition"]


# An instance of each class whose attributes are tested for being read-only.
def _instances():
    from bufr_builder import build_message

    return {
        "BufrMessage": _quorvel.parse_bytes(build_message([1001])),
        "Descriptor": _quorvel.Descriptor(0, 1, 1),
    }


@pytest.mark.parametrize("name", CLASSES)
def test_class_facts(name):
    cls = getattr(_quorvel, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError) as info:
        type("Sub", (cls,), {})
    assert str(info.value) == f"type '{name}' is not an acceptable base type"
    if name in NOT_CONSTRUCTIBLE:
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"cannot create '{name}' instances"


@pytest.mark.parametrize(
    ("name", "signature"),
    [("BufrMessage", None), ("Descriptor", "(f, x, y)")],
)
def test_class_docs_are_text_signatures_only(name, signature):
    cls = getattr(_quorvel, name)
    assert cls.__doc__ is None
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_docs_are_text_signatures_only(name):
    function = getattr(_quorvel, name)
    parameters = {
        "parse_bytes": "(data)",
        "parse_file": "(path)",
        "parse_all_bytes": "(data)",
        "parse_all_file": "(path)",
        "expand_descriptors": "(table_dir, descriptors)",
        "decode_values": "(data, table_dir)",
        "decode_values_with_tables": "(data, tables)",
        "decode_values_with_definitions": "(data, definitions_root)",
    }
    assert function.__doc__ is None
    assert function.__text_signature__ == parameters[name]
    assert function.__module__ == "quorvel._quorvel"
    assert function.__self__ is _quorvel


def test_from_fxy_doc_is_a_text_signature():
    assert _quorvel.Descriptor.from_fxy.__text_signature__ == "(code)"
    assert _quorvel.Descriptor.from_fxy.__doc__ is None


@pytest.mark.parametrize(
    ("name", "attributes"),
    [
        ("BufrMessage", ["total_length", "edition", "unexpanded_descriptors", "section4_data_length"]),
        ("Descriptor", ["f", "x", "y", "fxy"]),
    ],
)
def test_attributes_are_read_only(name, attributes):
    instance = _instances()[name]
    for attribute in attributes:
        with pytest.raises(AttributeError):
            setattr(instance, attribute, 1)
        with pytest.raises(AttributeError):
            delattr(instance, attribute)
    with pytest.raises(AttributeError):
        instance.unknown = 1


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: _quorvel.parse_bytes(), "parse_bytes() missing required argument 'data' (pos 1)"),
        (lambda: _quorvel.parse_bytes(b"", b""), "parse_bytes() takes at most 1 argument (2 given)"),
        (lambda: _quorvel.parse_bytes(b"", data=b""), "parse_bytes() takes at most 1 argument (2 given)"),
        (lambda: _quorvel.parse_bytes(octets=b""), "parse_bytes() missing required argument 'data' (pos 1)"),
        (lambda: _quorvel.parse_all_bytes(), "parse_all_bytes() missing required argument 'data' (pos 1)"),
        (lambda: _quorvel.parse_file(), "parse_file() missing required argument 'path' (pos 1)"),
        (lambda: _quorvel.parse_all_file("a", "b"), "parse_all_file() takes at most 1 argument (2 given)"),
        (lambda: _quorvel.parse_bytes(bytearray(b"BUFR")), "argument 'data': 'bytearray' object cannot be cast as 'bytes'"),
        (lambda: _quorvel.parse_bytes(memoryview(b"BUFR")), "argument 'data': 'memoryview' object cannot be cast as 'bytes'"),
        (lambda: _quorvel.parse_all_bytes(data="BUFR"), "argument 'data': 'str' object cannot be cast as 'bytes'"),
        (lambda: _quorvel.parse_file(pathlib.Path("x.bufr")), "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
        (lambda: _quorvel.parse_all_file(b"x.bufr"), "argument 'path': 'bytes' object cannot be cast as 'str'"),
        (lambda: _quorvel.parse_file(path=None), "argument 'path': 'NoneType' object cannot be cast as 'str'"),
    ],
    ids=[
        "missing",
        "surplus",
        "doubled",
        "unknown keyword",
        "parse_all_bytes missing",
        "parse_file missing",
        "parse_all_file surplus",
        "bytearray",
        "memoryview",
        "str for data",
        "pathlib path",
        "bytes path",
        "None path",
    ],
)
def test_parse_argument_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == text


def test_a_second_interpreter_is_refused():
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import quorvel._quorvel
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import quorvel._quorvel")
        except interpreters.RunFailedError as error:
            print(error)
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert run.stdout.strip() == (
        "<class 'ImportError'>: quorvel._quorvel can be imported in one interpreter per process only"
    )
