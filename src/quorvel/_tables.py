"""Where a read gets its BUFR tables, and which master table version a message decodes with.

In order of use: tables the caller names (a table set, a table directory, an ecCodes
definitions root or WMO CSV tables); the ecCodes definitions roots of $ECCODES_DEFINITION_PATH;
the tables carried by the package; and, only when asked for, the other ecCodes definitions
trees of the machine.
"""

from __future__ import annotations

import json
import os
import struct
import sys
import threading
import warnings
from collections.abc import Callable, Iterable
from typing import NamedTuple, Protocol, Union

from quorvel._errors import QuorvelError, TablesNotFoundError
from quorvel._quorvel import BufrMessage, TableSet

StrPath = Union[str, "os.PathLike[str]"]

# Replaces the machine's places below when set: a list of definitions roots separated by
# os.pathsep, searched in order before the bundled tables; empty searches none of them
# (scripts and tests that must not pick up whatever tables the machine happens to have). The
# bundled tables are used either way.
SEARCH_VARIABLE = "QUORVEL_DEFINITIONS_SEARCH"
# Set to 1 (or yes, true, on) to search the machine's definitions trees after the bundled
# tables, as system_tables=True does.
SYSTEM_TABLES_VARIABLE = "QUORVEL_SYSTEM_TABLES"

_SYSTEM_ROOTS = ("/usr/local/share/eccodes/definitions", "/usr/share/eccodes/definitions")

# Python distributions of ecCodes that may carry the definitions as files inside the package.
# The wheels of some builds embed them in the library instead and report "/MEMFS/definitions",
# a path that exists only inside the library's memory, so only directories on disk count.
_ECCODES_PACKAGES = ("eccodeslib", "ecmwflibs", "eccodes", "gribapi")

# A path as str: pathlib would cost every command line run a few milliseconds to import.
BUNDLED_TABLES = os.path.join(os.path.dirname(os.path.realpath(__file__)), "tables",
                              "bufr_tables.bin")

# A stream of messages with ever new descriptor lists must not grow the per-read memo of
# table choices without bound.
_MAX_REMEMBERED_LISTS = 4096
# Tables carried in files layered over loaded table sets, remembered per pair.
_MAX_LAYERS = 64
# Data category 11 (WMO Common Code Table C-13): "BUFR tables, complete replacement or update".
TABLES_CATEGORY = 11
# Why a read of values leaves out a table message: its entries are tables, not data.
TABLE_MESSAGE = "a table message (data category 11) holds no data values"


class TablesError(QuorvelError, ValueError):
    """Tables given by the caller could not be loaded (the text says which and why)."""


class TableVersionWarning(UserWarning):
    """A message decodes with another master table version than the one it declares, or with
    entries that its declared version lacks taken from newer versions. Given once per version
    and read."""


def is_definitions_root(path: StrPath) -> bool:
    """True when `path` looks like an ecCodes definitions root: it holds bufr/tables."""
    return os.path.isdir(os.path.join(path, "bufr", "tables"))


def _package_roots() -> list[str]:
    import importlib.util

    roots: list[str] = []
    for name in _ECCODES_PACKAGES:
        try:
            module_spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            continue
        if module_spec is None or not module_spec.submodule_search_locations:
            continue
        for location in module_spec.submodule_search_locations:
            roots.append(os.path.join(location, "share", "eccodes", "definitions"))
            roots.append(os.path.join(location, "definitions"))
    # A binding that is already loaded can say where its library looks; asking it would
    # otherwise cost the import of the library, which is slow.
    bindings = sys.modules.get("gribapi")
    definition_path = getattr(bindings, "codes_definition_path", None)
    if callable(definition_path):
        try:
            reported = str(definition_path())
        except Exception:  # noqa: BLE001 - a broken binding must not stop the search
            reported = ""
        roots.extend(p for p in reported.split(os.pathsep) if p and not p.startswith("/MEMFS"))
    return roots


def _environment_roots() -> list[str]:
    return [p for p in os.environ.get("ECCODES_DEFINITION_PATH", "").split(os.pathsep) if p]


def definition_search_path() -> list[str]:
    """The places searched for an ecCodes definitions root, in order."""
    override = os.environ.get(SEARCH_VARIABLE)
    if override is not None:
        return [p for p in override.split(os.pathsep) if p]
    places = _environment_roots()
    places += _package_roots()
    conda = os.environ.get("CONDA_PREFIX")
    if conda:
        places.append(os.path.join(conda, "share", "eccodes", "definitions"))
    places.append(os.path.join(sys.prefix, "share", "eccodes", "definitions"))
    places += _SYSTEM_ROOTS
    unique: list[str] = []
    for place in places:
        if place not in unique:
            unique.append(place)
    return unique


def find_definitions() -> str:
    """The first ecCodes definitions root on the search path.

    Raises TablesNotFoundError, listing the places searched, when there is none.
    """
    places = definition_search_path()
    for place in places:
        if is_definitions_root(place):
            return place
    raise TablesNotFoundError(places)


TableKey = tuple[int, int, int, int, int]


def _subcentre(message: BufrMessage) -> int:
    # Edition 2 has no sub-centre; ecCodes reads it as 0, and names local tables by it.
    subcentre = message.originating_subcentre
    return 0 if subcentre is None else subcentre


def table_key(message: BufrMessage) -> TableKey:
    """The section 1 numbers that choose a message's tables in a definitions tree.

    Centre and sub-centre only matter when local tables are in use, so messages with local
    version 0 share one table set whatever their centre.
    """
    local = message.local_tables_version_number
    if local == 0:
        return (message.master_table_number, message.master_tables_version_number, 0, 0, 0)
    return (
        message.master_table_number,
        message.master_tables_version_number,
        message.originating_centre,
        _subcentre(message),
        local,
    )


def _local_name(key: TableKey) -> str:
    """The local table directory of `key` as ecCodes names it: "{local}/{centre}/{sub-centre}",
    with the local version written "19-{local}" under master version 19."""
    _, master, centre, subcentre, local = key
    return f"{'19-' if master == 19 else ''}{local}/{centre}/{subcentre}"


def _is_local(code: int) -> bool:
    # WMO reserves classes 48 to 63 of Tables B and D, and entries 192 to 255 of every class,
    # for local use (FM 94 BUFR, regulation 94.1.3 and the notes to Tables B and D).
    x, y = divmod(code % 100000, 1000)
    return 48 <= x <= 63 or 192 <= y <= 255


def _versions_text(versions: Iterable[int]) -> str:
    """13, 14, ..., 39, 45 as "13-39, 45"."""
    runs: list[list[int]] = []
    for version in sorted(versions):
        if runs and version == runs[-1][-1] + 1:
            runs[-1].append(version)
        else:
            runs.append([version])
    return ", ".join(f"{r[0]}-{r[-1]}" if len(r) > 1 else str(r[0]) for r in runs) or "none"


class _Source(Protocol):
    place: str

    def versions(self, master_table: int) -> list[int]: ...
    def local_place(self, key: TableKey) -> str: ...
    def has_local(self, key: TableKey) -> bool: ...
    def load(self, message: BufrMessage, version: int, fill: list[int]) -> TableSet: ...


class _Bundle:
    """The tables the package carries (scripts/make_tables.py writes them)."""

    def __init__(self, path: StrPath) -> None:
        with open(path, "rb") as stream:
            data = stream.read()
        if data[:4] != b"QVTB" or len(data) < 12:
            raise TablesError(f"bundled tables are damaged: {path}")
        (length,) = struct.unpack_from("<I", data, 8)
        index = json.loads(data[12 : 12 + length])
        self.place = f"the tables bundled with quorvel ({path})"
        self._data = data
        self._master = {int(v): n for v, n in index["master"].items()}
        self._local: dict[str, int] = index["local"]
        # The bundle never changes and a TableSet is read-only, so the sets it gives are shared
        # by every cache of the process: a program that decodes one message per read (a WIS2
        # subscriber) would otherwise load the tables again for each message, about a
        # millisecond, several times the decode itself. The most recently used few are kept.
        self._loaded: dict[tuple[int, ...], TableSet] = {}
        self._lock = threading.Lock()

    def versions(self, master_table: int) -> list[int]:
        return sorted(self._master) if master_table == 0 else []

    def local_place(self, key: TableKey) -> str:
        return f"local tables {_local_name(key)} of the bundled tables"

    def has_local(self, key: TableKey) -> bool:
        return _local_name(key) in self._local

    def load(self, message: BufrMessage, version: int, fill: list[int]) -> TableSet:
        key = table_key(message)
        sets = [self._local[_local_name(key)]] if key[4] and self.has_local(key) else []
        sets += [self._master[v] for v in [version, *fill]]
        memo = tuple(sets)
        with self._lock:
            found = self._loaded.pop(memo, None)
        if found is None:
            # Loaded outside the lock (the load releases the GIL): two threads that miss at
            # once load the set twice, and keep one.
            found = TableSet.from_bundle(self._data, sets)
        with self._lock:
            found = self._loaded.pop(memo, found)
            while len(self._loaded) >= _MAX_SHARED_BUNDLE_SETS:
                del self._loaded[next(iter(self._loaded))]
            self._loaded[memo] = found  # last in the order: the most recently used
        return found


_bundles: dict[StrPath, _Bundle | None] = {}
# Table sets of the bundle kept for the whole process: enough for the master versions and
# local tables of a mixed archive, each a few megabytes.
_MAX_SHARED_BUNDLE_SETS = 8


def _bundle() -> _Bundle | None:
    """The bundled tables, read once per process; None when the package was installed without
    them."""
    if BUNDLED_TABLES not in _bundles:
        present = os.path.isfile(BUNDLED_TABLES)
        _bundles[BUNDLED_TABLES] = _Bundle(BUNDLED_TABLES) if present else None
    return _bundles[BUNDLED_TABLES]


class _Tree:
    """An ecCodes definitions tree."""

    def __init__(self, root: str) -> None:
        self.place = root
        self._versions: dict[int, list[int]] = {}

    def versions(self, master_table: int) -> list[int]:
        found = self._versions.get(master_table)
        if found is None:
            directory = os.path.join(self.place, "bufr", "tables", str(master_table), "wmo")
            try:
                names = os.listdir(directory)
            except OSError:
                names = []
            # Version directories, or alias files naming one (resolved when loaded).
            found = sorted(int(n) for n in names if n.isdigit() and len(n) <= 3)
            self._versions[master_table] = found
        return found

    def local_place(self, key: TableKey) -> str:
        return os.path.join(self.place, "bufr", "tables", str(key[0]), "local", _local_name(key))

    def has_local(self, key: TableKey) -> bool:
        return os.path.isdir(self.local_place(key))

    def load(self, message: BufrMessage, version: int, fill: list[int]) -> TableSet:
        base = TableSet.from_definitions(self.place, message, master_version=version)
        if not fill:
            return base
        return TableSet.merged([base] + [TableSet.from_definitions(self.place, message, v)
                                         for v in fill])


class _Choice(NamedTuple):
    """The tables a message decodes with."""

    tables: TableSet | None  # None: refused, `error` or `local_code` says why
    version: int | None  # the master table version used
    error: str | None
    # A local descriptor that no tables have. The text names the message's own centre, which
    # messages sharing this choice (local version 0: any centre) need not have in common.
    local_code: int | None = None


def _system_tables_asked() -> bool:
    return os.environ.get(SYSTEM_TABLES_VARIABLE, "").strip().lower() in ("1", "yes", "true", "on")


def _sources(system_tables: bool | None) -> tuple[list[_Source], list[str]]:
    """The sources used without tables named by the caller, in order, and every place looked
    at (for the error when there are none)."""
    override = os.environ.get(SEARCH_VARIABLE)
    machine: list[str] = []
    if override is not None:
        # Naming roots in the variable asks for them, ahead of the bundle.
        first = [p for p in override.split(os.pathsep) if p]
    else:
        first = _environment_roots()
        if system_tables if system_tables is not None else _system_tables_asked():
            machine = definition_search_path()
    searched: list[str] = []
    sources: list[_Source] = []

    def add_trees(roots: list[str]) -> None:
        for root in roots:
            if root not in searched:
                searched.append(root)
                if is_definitions_root(root):
                    sources.append(_Tree(root))

    add_trees(first)
    # The machine's trees come after the bundle: asking for them adds what it lacks (other
    # local tables, other master tables) without changing what other messages decode with.
    searched.append(str(BUNDLED_TABLES))
    bundle = _bundle()
    if bundle is not None:
        sources.append(bundle)
    add_trees(machine)
    return sources, searched


class TableCache:
    """The table sets of one or more reads, each loaded once.

    Give at most one source: a TableSet, an ecCodes table directory, an ecCodes definitions
    root (a table set per message's table numbers) or WMO CSV tables. Without any, the tables
    come from the definitions roots of $ECCODES_DEFINITION_PATH, then from the tables bundled
    with the package, then (only with `system_tables=True` or $QUORVEL_SYSTEM_TABLES=1) from
    the machine's other definitions trees; they are looked for when the first table set is
    needed, or at once with `eager=True`. A read makes its own cache unless given one as
    ``tables=``; reads that share a cache share its table sets, so a program that reads many
    files loads each table set once, not once per file; the sets of the bundled tables, which
    never change, are shared by every cache of the process. Table files changed on disk after a
    table set was loaded are not read again.

    With a definitions root or the default sources, a message whose master table version is
    not available decodes with the nearest newer version available (WMO keeps the existing
    entries of Tables B and D unchanged), else the nearest older one, and descriptors missing
    from its version are taken from newer versions (WMO never gives a code another meaning);
    each gives one TableVersionWarning per version. `strict_tables=True` refuses such messages
    instead, and `master_version=N` decodes every message with version N.

    Raises TypeError for two sources or a `tables` that is not a TableSet, TablesError when a
    given source does not exist or cannot be loaded or `master_version` is not available, and
    TablesNotFoundError (eagerly) when no tables are found at all.
    """

    def __init__(
        self,
        tables: TableSet | None = None,
        tables_dir: StrPath | None = None,
        definitions: StrPath | None = None,
        wmo_tables: StrPath | None = None,
        *,
        eager: bool = False,
        strict_tables: bool = False,
        master_version: int | None = None,
        system_tables: bool | None = None,
    ) -> None:
        given = [name for name, value in (("tables", tables), ("tables_dir", tables_dir),
                                          ("definitions", definitions),
                                          ("wmo_tables", wmo_tables)) if value is not None]
        if len(given) > 1:
            raise TypeError(f"give at most one table source, not {' and '.join(given)}")
        if tables is not None and not isinstance(tables, TableSet):
            raise TypeError(f"tables must be a TableSet, not {type(tables).__name__}")
        if master_version is not None and (isinstance(master_version, bool)
                                           or not isinstance(master_version, int)):
            raise TypeError("master_version must be an int or None")
        self._fixed: TableSet | None = tables
        self._tables_dir = os.fspath(tables_dir) if tables_dir is not None else None
        self._wmo_tables = os.fspath(wmo_tables) if wmo_tables is not None else None
        self._definitions = os.fspath(definitions) if definitions is not None else None
        if self._definitions is not None and not is_definitions_root(self._definitions):
            raise TablesError(
                f"not an ecCodes definitions root (it has no bufr/tables directory): "
                f"{self._definitions}; give the directory that holds bufr/tables/0/wmo"
            )
        self._strict = strict_tables
        self._master_version = master_version
        self._system_tables = system_tables
        self._sources: list[_Source] | None = None
        self._choices: dict[tuple[TableKey, tuple[int, ...], TableSet | None], _Choice] = {}
        self._loaded: dict[tuple[TableKey, int, bool], TableSet | ValueError] = {}
        self._warned: set[str] = set()
        self._names: dict[int, tuple[TableSet, dict[str, tuple[int, ...]]]] = {}
        self._layers: dict[tuple[TableSet, TableSet], TableSet] = {}
        # Threads that share the cache find the sources and load each table set once: the
        # loads release the GIL, so without it two threads could load the same set at once.
        self._lock = threading.RLock()
        if eager:
            self.prepare()

    @property
    def definitions(self) -> str | None:
        """The first ecCodes definitions root in use, once known (given, or found by the
        search); None when the tables come from elsewhere."""
        for source in self._sources or []:
            if isinstance(source, _Tree):
                return source.place
        return self._definitions

    def prepare(self) -> None:
        """Loads a fixed source, or finds the sources, now instead of when needed."""
        if self._fixed is not None or self._sources is not None:
            return
        with self._lock:
            if self._fixed is None and self._sources is None:
                self._prepare()

    def _prepare(self) -> None:
        if self._tables_dir is not None:
            self._fixed = self._load_fixed(
                TableSet.from_eccodes, self._tables_dir, "table directory",
                "an ecCodes table directory holds element.table and sequence.def, as "
                "bufr/tables/0/wmo/<version> of a definitions tree does")
        elif self._wmo_tables is not None:
            self._fixed = self._load_fixed(
                TableSet.from_bufr4_45, self._wmo_tables, "WMO CSV tables",
                "give the directory holding BUFRCREX_TableB_en_*.csv and BUFR_TableD_en_*.csv")
        elif self._definitions is not None:
            self._sources = [_Tree(self._definitions)]
        else:
            sources, searched = _sources(self._system_tables)
            if not sources:
                raise TablesNotFoundError(searched)
            self._sources = sources
        if self._master_version is not None and self._sources is not None:
            available = {v for s in self._sources for v in s.versions(0)}
            if self._master_version not in available:
                raise TablesError(
                    f"master table version {self._master_version} is not available "
                    f"(available: {_versions_text(available)})"
                )

    @staticmethod
    def _load_fixed(load: Callable[[str], TableSet], path: str, what: str, hint: str) -> TableSet:
        if not os.path.isdir(path):
            raise TablesError(f"{what} not found: {path}; {hint}")
        try:
            return load(path)
        except ValueError as error:
            raise TablesError(f"cannot load {what} {path}: {error}") from None

    def version_for(self, message: BufrMessage) -> int | None:
        """The master table version `message` decodes with, or None when the tables were given
        as one table set (whose version is not known) or none is available."""
        if self._fixed is not None or self._tables_dir is not None or self._wmo_tables is not None:
            return None
        try:
            self.prepare()
        except QuorvelError:
            return None
        if self._sources is None:
            return None
        chosen = self._version(message)
        return chosen[0] if chosen is not None else None

    def local_tables_found(self, message: BufrMessage) -> bool | None:
        """Whether a table source holds the local tables that `message` declares (its
        centre, sub-centre and local version); None when it declares none (version 0) or the
        tables were given as one table set or directory."""
        key = table_key(message)
        if not key[4] or self.version_for(message) is None:
            return None
        assert self._sources is not None
        return any(source.has_local(key) for source in self._sources)

    def _element_names(self, tables: TableSet) -> dict[str, tuple[int, ...]]:
        """Every abbreviation and element name of `tables` with the codes of the elements that
        carry it, in code order: what resolving keys by name needs, listed once per table set
        that the cache holds instead of once per read."""
        entry = self._names.get(id(tables))
        if entry is None or entry[0] is not tables:
            found: dict[str, list[int]] = {}
            for code, abbreviation, name in tables._element_keys():
                for text in (abbreviation, name):
                    if text:
                        found.setdefault(text, []).append(code)
            entry = (tables, {text: tuple(codes) for text, codes in found.items()})
            self._names[id(tables)] = entry
        return entry[1]

    def for_message(self, message: BufrMessage, in_file: TableSet | None = None) -> TableSet:
        """The table set for `message`; with `in_file`, the entries of the tables that its
        file carries (data category 11 messages before it) come first.

        Raises ValueError when the sources have no usable tables for it (the same failure
        again for every message with the same numbers), and TablesNotFoundError or TablesError
        when the source itself is missing. Warns TableVersionWarning as the class says.
        """
        self.prepare()
        if self._fixed is not None:
            return self._fixed if in_file is None else self._layered(in_file, self._fixed)
        key = table_key(message)
        # The layer itself is in the key (compared by identity), which keeps it alive as long
        # as the choice: an id alone could come back for another layer.
        memo = (key, tuple(message.unexpanded_descriptors), in_file)
        choice = self._choices.get(memo)
        if choice is None:
            with self._lock:
                choice = self._choices.get(memo)
                if choice is None:
                    if len(self._choices) >= _MAX_REMEMBERED_LISTS:
                        self._choices.clear()
                    choice = self._choose(message, key, memo[1], in_file)
                    self._choices[memo] = choice
        if choice.tables is None:
            if choice.local_code is not None:
                raise ValueError(self._local_error(choice.local_code, message, in_file))
            raise ValueError(choice.error)
        return choice.tables

    def _layered(self, in_file: TableSet, tables: TableSet) -> TableSet:
        """`in_file` over `tables`, made once per pair."""
        memo = (in_file, tables)
        found = self._layers.get(memo)
        if found is None:
            if len(self._layers) >= _MAX_LAYERS:
                self._layers.clear()
            found = self._layers[memo] = TableSet.merged([in_file, tables])
        return found

    # The choice, step by step.

    def _version(self, message: BufrMessage) -> tuple[int, _Source] | None:
        """The master version to use and the source to take it from."""
        assert self._sources is not None
        master_table = message.master_table_number
        declared = message.master_tables_version_number
        wanted = self._master_version if self._master_version is not None else declared
        key = table_key(message)
        first: dict[int, _Source] = {}
        for source in self._sources:
            for version in source.versions(master_table):
                first.setdefault(version, source)
        if wanted not in first:
            newer = [v for v in first if v > wanted]
            older = [v for v in first if v < wanted]
            if self._strict or not (newer or older):
                return None
            wanted = min(newer) if newer else max(older)
        # Local tables come with their tree: prefer the first source holding both.
        for source in self._sources:
            if wanted in source.versions(master_table) and key[4] and source.has_local(key):
                return wanted, source
        return wanted, first[wanted]

    def _load(self, source: _Source, message: BufrMessage, version: int,
              fill: list[int]) -> TableSet:
        loaded_key = (table_key(message), version, bool(fill))
        found = self._loaded.get(loaded_key)
        if found is None:
            try:
                found = source.load(message, version, fill)
            except ValueError as error:
                found = error
            self._loaded[loaded_key] = found
        if isinstance(found, ValueError):
            raise ValueError(str(found))
        return found

    def _choose(self, message: BufrMessage, key: TableKey, descriptors: tuple[int, ...],
                in_file: TableSet | None) -> _Choice:
        assert self._sources is not None
        declared = message.master_tables_version_number
        chosen = self._version(message)
        if chosen is None:
            available = {v for s in self._sources for v in s.versions(key[0])}
            reason = (f"master table {key[0]} version {declared} is not available "
                      f"(available: {_versions_text(available)})")
            if self._strict and available:
                reason += "; without strict_tables the nearest newer version would be used"
            return _Choice(None, None, reason)
        version, source = chosen
        if version != declared and self._master_version is None:
            self._warn(f"master table version {declared} is not available; messages that "
                       f"declare it decode with version {version}")
        try:
            tables = self._load(source, message, version, [])
            if in_file is not None:
                tables = self._layered(in_file, tables)
            missing = _missing_codes(tables, descriptors)
            newer = [v for v in source.versions(key[0]) if v > version]
            if missing and newer and not self._strict:
                try:
                    filled = self._load(source, message, version, newer)
                    if in_file is not None:
                        filled = self._layered(in_file, filled)
                except ValueError:
                    filled = tables  # a newer version that cannot be read fills nothing
                still = _missing_codes(filled, descriptors)
                found = [c for c in missing if c not in still]
                if found:
                    tables, missing = filled, still
                    self._warn(f"master table version {version} lacks descriptor"
                               f"{'s' if len(found) > 1 else ''} "
                               f"{', '.join(f'{c:06}' for c in found)}; taken from newer "
                               "versions")
        except ValueError as error:
            return _Choice(None, version, str(error))
        local = [c for c in missing if _is_local(c)]
        if local:
            return _Choice(None, version, None, local[0])
        return _Choice(tables, version, None)

    def _local_error(self, code: int, message: BufrMessage, in_file: TableSet | None) -> str:
        assert self._sources is not None
        key = table_key(message)
        owner = f"centre {message.originating_centre} sub-centre {_subcentre(message)}"
        if in_file is not None:
            return (f"descriptor {code:06} is defined neither by the tables that the file "
                    f"carries (its data category 11 messages) nor by local tables of {owner}")
        local = message.local_tables_version_number
        if local == 0:
            # Local tables version 0 says that the message uses none (FM 94, section 1), so no
            # tree is searched for them.
            return (f"descriptor {code:06} needs local tables of {owner}, but the message "
                    "declares local tables version 0 (none); give tables that have it (tables= "
                    "or tables_dir=)")
        places = "".join(f"\n  {s.local_place(key)}" for s in self._sources)
        return (f"descriptor {code:06} needs local tables version {local} of {owner} (master "
                f"table version {message.master_tables_version_number}), which were not found; "
                "give a definitions tree that has them (definitions=, or "
                f"$ECCODES_DEFINITION_PATH); searched:{places}")

    def _warn(self, text: str) -> None:
        if text not in self._warned:
            self._warned.add(text)
            warnings.warn(text, TableVersionWarning, stacklevel=2)


def _missing_codes(tables: TableSet, descriptors: Iterable[int]) -> list[int]:
    """The element and sequence codes that `descriptors` use, through Table D, and `tables`
    lacks, in order of first use."""
    missing: list[int] = []
    seen: set[int] = set()

    def walk(codes: Iterable[int], depth: int) -> None:
        previous = 0
        for code in codes:
            # 2-06-YYY announces the width of the local element after it, so that a decoder
            # without its entry skips it (WMO Table C): it needs no tables.
            announced, previous = previous // 1000 == 206, code
            if code in seen or announced:
                continue
            kind = code // 100000
            if kind == 0:
                seen.add(code)
                if tables.get_element(code) is None:
                    missing.append(code)
            elif kind == 3:
                seen.add(code)
                sequence = tables.get_sequence(code)
                if sequence is None:
                    missing.append(code)
                elif depth < 64:
                    walk(sequence.members, depth + 1)

    walk(descriptors, 0)
    return missing
