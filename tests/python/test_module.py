"""The module's face: what it registers, in which order, under which names."""

import sys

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
    public = [name for name in vars(_quorvel) if not name.startswith("__")]
    assert public == CLASSES + FUNCTIONS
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
