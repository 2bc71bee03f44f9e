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


def test_registers_classes_then_functions_in_order():
    public = [name for name in vars(_quorvel) if not name.startswith("_")]
    assert public == CLASSES + FUNCTIONS
    # The package's own entry points stay private.
    private = [name for name in vars(_quorvel) if name.startswith("_") and
               not name.startswith("__")]
    assert private == ["_DecodedMessage", "_ValueStream", "_parse_message", "_set_header_keys",
                       "_scan_message", "_scan_ends", "_scan_headers", "_decode_message",
                       "_read_table", "_group_records", "_join_tables", "_write_message",
                       "_rewrite_compressed", "_dump_text", "_dump_numbers", "_decode_count", "_in_file_tables",
                       "_in_file_check", "_in_file_entries", "_settable_header_keys",
                       "_template_slots", "_write_rows", "_validate_message", "_message_fields"]
    assert _quorvel.__doc__ == ""


def test_message_fields_are_listed_once_and_followed_everywhere():
    import ast

    from bufr_builder import build_message

    fields = _quorvel._message_fields
    message = quorvel.parse_bytes(build_message())
    assert [name for name in dir(type(message)) if not name.startswith("_")] == sorted(fields)
    assert quorvel.Header._fields == (*fields, "master_tables_version_used")
    assert quorvel.Header.of(message)[: len(fields)] == tuple(
        tuple(value) if isinstance(value, list) else value
        for value in (getattr(message, name) for name in fields))
    # The stub type checkers read is written out by hand: it must follow the same list.
    stub = ast.parse(pathlib.Path(_quorvel.__file__).with_name("_quorvel.pyi").read_text())
    bufr_message = next(node for node in stub.body
                        if isinstance(node, ast.ClassDef) and node.name == "BufrMessage")
    assert tuple(node.name for node in bufr_message.body
                 if isinstance(node, ast.FunctionDef)) == fields


def test_package_reexports_every_public_name():
    for name in CLASSES + FUNCTIONS:
        assert getattr(quorvel, name) is getattr(_quorvel, name)


def test_package_lists_and_finds_every_name_it_exports():
    names = set(quorvel.__all__)
    assert names <= set(dir(quorvel))
    namespace: dict[str, object] = {}
    exec("from quorvel import *", namespace)
    assert names <= set(namespace)
    assert quorvel.read is quorvel._read.read and quorvel.TableCache is quorvel._tables.TableCache
    with pytest.raises(AttributeError, match="module 'quorvel' has no attribute 'reed'"):
        quorvel.reed  # noqa: B018


# What the command line, or a bare `import quorvel`, must not load unless asked: process pools
# (with the logging they bring), Arrow, NumPy and pandas, and modules of other commands.
UNWANTED = ["pyarrow", "pandas", "numpy", "concurrent.futures", "multiprocessing", "logging",
            "tempfile", "pathlib", "shutil", "datetime", "difflib", "quorvel._many",
            "quorvel._convert"]

LOADED_BY = """
import sys
before = set(sys.modules)
{code}
loaded = [name for name in {unwanted!r} if name in sys.modules and name not in before]
sys.stderr.write(" ".join(loaded))
"""


def loaded_by(code: str, tmp_path: pathlib.Path) -> set[str]:
    """Which UNWANTED modules running `code` in a fresh interpreter loads; sys.argv[1] names a
    file of one message."""
    from bufr_builder import Bits, build_message

    path = tmp_path / "one.bufr"
    path.write_bytes(build_message([1001], Bits().append(7, 7)))
    script = LOADED_BY.format(code=code, unwanted=UNWANTED)
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                         text=True, timeout=60, check=True)
    return set(run.stderr.split())


@pytest.mark.parametrize(
    "code",
    ["import quorvel", "from quorvel.cli import main; assert main(['ls', sys.argv[1]]) == 0"],
    ids=["import", "ls"],
)
def test_imports_load_only_what_is_used(code, tmp_path):
    assert loaded_by(code, tmp_path) == set()


def test_a_name_loads_its_module_on_first_use(tmp_path):
    found = loaded_by("import quorvel; quorvel.read_many", tmp_path)
    assert {"quorvel._many", "concurrent.futures"} <= found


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


# Imports the package in a sub-interpreter of the kind named by argv[1] and prints how that
# ended. CPython 3.13 renamed the private module and reports failures as a returned snapshot.
SUBINTERPRETER_IMPORT = textwrap.dedent(
    """
    import sys
    import quorvel._quorvel
    kind = sys.argv[1]
    if sys.version_info >= (3, 13):
        import _interpreters
        failure = _interpreters.run_string(_interpreters.create(kind), "import quorvel._quorvel")
        print(f"<class '{failure.type.__name__}'>: {failure.msg}" if failure else "imported")
    else:
        import _xxsubinterpreters as interpreters
        options = {} if sys.version_info < (3, 12) else {"isolated": kind == "isolated"}
        try:
            interpreters.run_string(interpreters.create(**options), "import quorvel._quorvel")
            print("imported")
        except interpreters.RunFailedError as error:
            print(error)
    """
)


# A legacy sub-interpreter (the only kind before CPython 3.12) runs PyInit__quorvel again, which
# refuses. An isolated one (3.12 on) never gets that far: CPython itself refuses single-phase
# modules there, starting with _quorvel, the first one the package imports.
@pytest.mark.parametrize(
    ("kind", "text"),
    [
        ("legacy", "quorvel._quorvel can be imported in one interpreter per process only"),
        pytest.param(
            "isolated",
            "module quorvel._quorvel does not support loading in subinterpreters",
            marks=pytest.mark.skipif(
                sys.version_info < (3, 12), reason="no isolated interpreters before 3.12"
            ),
        ),
    ],
    ids=["legacy", "isolated"],
)
def test_a_second_interpreter_is_refused(kind, text):
    run = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT, kind],
                         capture_output=True, text=True, timeout=60, check=True)
    assert run.stdout.strip() == f"<class 'ImportError'>: {text}"


def package_imports() -> dict[str, set[str]]:
    """Each module of the package's source, with the package modules it imports anywhere in
    its body: at the top, in a function, or for type checkers only."""
    import ast

    root = pathlib.Path(quorvel.__file__).parent
    names = {"quorvel." + ".".join(path.relative_to(root).with_suffix("").parts):
             path for path in root.rglob("*.py")}
    graph = {}
    for name, path in names.items():
        found = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and (node.module or "").startswith("quorvel."):
                found.add(node.module)
                found.update(f"{node.module}.{alias.name}" for alias in node.names)
        graph[name.removesuffix(".__init__")] = found & names.keys()
    return graph


def test_the_package_modules_import_only_downward():
    # A circle of imports works only while each module of it runs its imports in a lucky
    # order (or late, inside functions), and breaks at the first import moved to the top.
    import graphlib

    graph = package_imports()
    assert "quorvel._read" in graph["quorvel._many"]
    try:
        list(graphlib.TopologicalSorter(graph).static_order())
    except graphlib.CycleError as error:
        pytest.fail(f"modules that import one another: {' -> '.join(error.args[1])}")
