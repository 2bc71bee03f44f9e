"""quorvel: fast, exact decoding of WMO FM 94 BUFR messages, editions 2 to 4.

The compiled functions and the exceptions are loaded with the package; the reading API
(`read`, `read_table`, `read_many`, ...) is loaded on first use (PEP 562), so that a command
line run or a program that needs only part of it does not pay for process pools and the rest.
"""

from importlib import import_module as _import_module
from typing import TYPE_CHECKING

from quorvel._errors import (
    AbsentKeyWarning,
    MessageError,
    QuorvelError,
    TablesNotFoundError,
    UnknownKeyError,
)
from quorvel._quorvel import (
    BufrMessage,
    DecodedValue,
    Descriptor,
    ElementDefinition,
    SequenceDefinition,
    TableSet,
    decode_values,
    decode_values_with_definitions,
    decode_values_with_tables,
    expand_descriptors,
    parse_all_bytes,
    parse_all_file,
    parse_bytes,
    parse_file,
)

if TYPE_CHECKING:
    from quorvel._many import FileResult, read_many
    from quorvel._read import (
        Columns,
        FrozenMessage,
        Message,
        Reader,
        Record,
        read,
        read_dataframe,
        read_table,
        read_tables,
        to_array,
        to_dataframe,
        to_table,
    )
    from quorvel._encode import encode_table
    from quorvel._header import Header
    from quorvel._validate import Finding, validate
    from quorvel._write import write
    from quorvel._tables import (
        TableCache,
        TablesError,
        TableVersionWarning,
        definition_search_path,
        find_definitions,
    )

__version__ = "0.1.0"

# The names loaded on first use, with the module that defines each.
_LAZY = {
    **dict.fromkeys(["FileResult", "read_many"], "quorvel._many"),
    **dict.fromkeys(["Columns", "FrozenMessage", "Message", "Reader", "Record", "read",
                     "read_dataframe", "read_table", "read_tables", "to_array", "to_dataframe",
                     "to_table"], "quorvel._read"),
    "Header": "quorvel._header",
    **dict.fromkeys(["TableCache", "TablesError", "TableVersionWarning",
                     "definition_search_path", "find_definitions"], "quorvel._tables"),
    "write": "quorvel._write",
    **dict.fromkeys(["Finding", "validate"], "quorvel._validate"),
    "encode_table": "quorvel._encode",
}


if not TYPE_CHECKING:  # type checkers see the imports above, and no name they do not know

    def __getattr__(name: str) -> object:
        module = _LAZY.get(name)
        if module is None:
            raise AttributeError(f"module 'quorvel' has no attribute {name!r}")
        value = getattr(_import_module(module), name)
        globals()[name] = value  # looked up once: later uses find it without this hook
        return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_LAZY})


__all__ = [
    "AbsentKeyWarning",
    "BufrMessage",
    "Columns",
    "DecodedValue",
    "Descriptor",
    "ElementDefinition",
    "FileResult",
    "Finding",
    "FrozenMessage",
    "Header",
    "Message",
    "MessageError",
    "QuorvelError",
    "Reader",
    "Record",
    "SequenceDefinition",
    "TableCache",
    "TableSet",
    "TableVersionWarning",
    "TablesError",
    "TablesNotFoundError",
    "UnknownKeyError",
    "decode_values",
    "decode_values_with_definitions",
    "decode_values_with_tables",
    "definition_search_path",
    "encode_table",
    "expand_descriptors",
    "find_definitions",
    "parse_all_bytes",
    "parse_all_file",
    "parse_bytes",
    "parse_file",
    "read",
    "read_dataframe",
    "read_many",
    "read_table",
    "read_tables",
    "to_array",
    "to_dataframe",
    "to_table",
    "validate",
    "write",
]
