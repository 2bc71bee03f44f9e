"""quorvel: fast, exact decoding of WMO FM 94 BUFR messages, editions 2 to 4."""

from quorvel._errors import MessageError, QuorvelError, TablesNotFoundError, UnknownKeyError
from quorvel._many import FileResult, read_many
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
from quorvel._read import (
    Columns,
    FrozenMessage,
    Header,
    Message,
    Reader,
    Record,
    read,
    read_table,
    to_array,
    to_dataframe,
    to_table,
)
from quorvel._select import read_dataframe
from quorvel._tables import (
    TableCache,
    TablesError,
    TableVersionWarning,
    definition_search_path,
    find_definitions,
)

__version__ = "0.1.0"

__all__ = [
    "BufrMessage",
    "Columns",
    "DecodedValue",
    "Descriptor",
    "ElementDefinition",
    "FileResult",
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
    "to_array",
    "to_dataframe",
    "to_table",
]
