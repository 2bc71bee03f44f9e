"""Every message of the corpus (editions 3 and 4) decoded by us and by ecCodes, value by value,
in walk order.

ecCodes keeps every value it decodes in `numericValues`, subset after subset in walk order,
with one position per value we output: elements, replication factors, associated fields and
the operator markers. The descriptor of a position comes from ecCodes' key API: every data
key the key iterator lists names its position (`->index`) and code (`->code`); values that
ecCodes nests as attributes (quality information, associated fields) are compared by value
only. Character values are compared through ecCodes' raw octets, read below its binding's
decoding, with our text rule applied.

In a compressed message `numericValues` holds one value per column for each subset, a key's
`->index` names its column, and a character key holds one text for all subsets or one per
subset; text numbers are those of the columns (subsets × column + subset + 1) on both sides.
"""

import math
import os
from pathlib import Path

import pytest

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")
ec = pytest.importorskip("eccodes")

import quorvel  # noqa: E402
from quorvel import _quorvel  # noqa: E402

from conftest import CORPUS, CORPUS_EDITION3, DEFINITIONS, SHARED, shared_cases  # noqa: E402

MISSING = -1e100
REL_TOL = 1e-9  # ecCodes multiplies by powers of ten where we divide
TRAILING_WS = "\t\n\x0b\x0c\r "


def corpus_paths() -> list[Path]:
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    return sorted(p for root in (CORPUS, CORPUS_EDITION3) if root.exists()
                  for p in root.rglob("*") if p.is_file() and p.name not in skip)


def split(data: bytes) -> list[bytes]:
    """Messages by "BUFR" marker and declared length, as ecCodes finds them in a file."""
    out, at = [], 0
    while True:
        start = data.find(b"BUFR", at)
        if start < 0 or start + 8 > len(data):
            return out
        length = int.from_bytes(data[start + 4 : start + 7], "big")
        if length < 8 or start + length > len(data):
            at = start + 4
            continue
        out.append(data[start : start + length])
        at = start + length


def raw_strings(handle, key: str) -> list[bytes]:
    """The octets of a string array key, without the binding's decoding (which turns all-0xFF
    into "" and octets from 0x80 into U+FFFD)."""
    from gribapi import gribapi as g

    length = g.grib_get_string_length(handle, key)
    size = g.grib_get_size(handle, key)
    keep = [g.ffi.new("char[]", length) for _ in range(size)]
    values = g.ffi.new("char*[]", keep)
    size_p = g.ffi.new("size_t *", size)
    g.GRIB_CHECK(g.lib.grib_get_string_array(g.get_handle(handle), key.encode("ascii"), values, size_p))
    return [g.ffi.string(values[i]) for i in range(size_p[0])]


def our_text_rule(octets: bytes) -> str | None:
    if not octets or all(x == 0xFF for x in octets):
        return None
    return "".join(chr(x) if x < 0x80 else "?" for x in octets).rstrip(TRAILING_WS)


BITMAP_SELECTED = {223255, 224255, 225255, 232255}


def data_keys(handle) -> list[tuple[str, int, int | None]]:
    """(name, ->index, ->code) of every data key the key iterator lists; the code is None for
    2-05-YYY's "text", which has none."""
    keys = []
    iterator = ec.codes_bufr_keys_iterator_new(handle)
    names = []
    while ec.codes_bufr_keys_iterator_next(iterator):
        names.append(ec.codes_bufr_keys_iterator_get_name(iterator))
    ec.codes_bufr_keys_iterator_delete(iterator)
    if "unexpandedDescriptors" in names:
        names = names[names.index("unexpandedDescriptors") + 1 :]
    for name in names:
        if name in ("subsetNumber", "operator") or "->" in name:
            continue
        try:
            index = ec.codes_get_long(handle, name + "->index")
        except Exception:
            continue
        try:
            code = int(ec.codes_get_string(handle, name + "->code"))
        except Exception:
            code = None  # 2-05-YYY "text" has no code
        keys.append((name, index, code))
    return keys


def positions_codes(handle, count: int) -> dict[int, int]:
    """The descriptor of each position of numericValues that ecCodes tells."""
    expanded = [c for c in ec.codes_get_array(handle, "expandedCodes").tolist() if c // 100000 != 1]
    if len(expanded) == count:
        # One subset (or one expansion), lined up with the values one to one. A value picked
        # by a bitmap stands there under its operator, which names no element.
        return {i: c for i, c in enumerate(expanded) if c not in BITMAP_SELECTED}
    return {index - 1: code for _, index, code in data_keys(handle) if code is not None}


def compressed_reference(handle, numeric: list[float]) -> tuple[dict[int, bytes], dict[int, int]]:
    """(texts by text number, {position: code}) of a compressed message: every key stands for
    its column in each subset."""
    subsets = ec.codes_get_long(handle, "numberOfSubsets")
    columns = len(numeric) // subsets if subsets else 0
    texts, codes = {}, {}
    for name, index, code in data_keys(handle):
        strings = raw_strings(handle, name) if ec.codes_get_native_type(handle, name) is str else None
        for subset in range(subsets):
            position = subset * columns + index - 1
            if code is not None:
                codes[position] = code
            if strings and numeric[position] != MISSING:
                number = int(numeric[position]) // 1000
                texts[number] = strings[subset] if len(strings) == subsets else strings[0]
    return texts, codes


def eccodes_reference(message: bytes):
    """(numericValues, texts by text number, {position: code}) of one message, or the error."""
    handle = ec.codes_new_from_message(message)
    try:
        ec.codes_set(handle, "unpack", 1)
        numeric = ec.codes_get_array(handle, "numericValues").tolist()
        if ec.codes_get_long(handle, "compressedData"):
            texts, codes = compressed_reference(handle, numeric)
            return numeric, texts, codes
        try:
            texts = dict(enumerate(raw_strings(handle, "stringValues"), start=1))
        except Exception:
            texts = {}
        codes = positions_codes(handle, len(numeric))
        return numeric, texts, codes
    finally:
        ec.codes_release(handle)


def is_new_reference(value) -> bool:
    """A 2-03-YYY new reference value (descriptor 203YYY): ours keep it among the values so that
    they can be written back, where ecCodes only applies it to the elements after it and gives it
    no place in numericValues."""
    return value.descriptor // 1000 == 203


def first_difference(ours, numeric, texts, codes) -> str | None:
    """The first position where the two decoders disagree, as a text; None if they agree."""
    ours = [value for value in ours if not is_new_reference(value)]
    if len(ours) != len(numeric):
        limit = min(len(ours), len(numeric))
    else:
        limit = len(ours)
    for i in range(limit):
        value = ours[i]
        theirs = numeric[i]
        where = f"position {i} ({value!r}, ecCodes {theirs!r})"
        if i in codes and codes[i] != value.descriptor:
            return f"{where}: ecCodes code {codes[i]:06}"
        if value.descriptor // 100000 == 2 and value.raw is not None:
            continue  # a marker holds a place; ecCodes gives it no value of ours
        # A character value (205YYY's inserted text among them): the text number tells
        # ecCodes' text.
        if value.raw is None and value.descriptor != 999999:
            if theirs != MISSING:
                if value.raw_value != theirs:
                    return f"{where}: text number"
                number = int(theirs) // 1000
                octets = texts.get(number)
                expected = our_text_rule(octets) if octets is not None else None
                mine = value.raw_text
                if octets is not None and mine is not None and "\x00" in mine:
                    # ecCodes' strings end at the first NUL (possibly leaving an empty text);
                    # we keep NULs.
                    mine = mine.split("\x00", 1)[0].rstrip(TRAILING_WS)
                    expected = "".join(chr(x) if x < 0x80 else "?" for x in octets).rstrip(TRAILING_WS)
                if mine != expected:
                    return f"{where}: text {mine!r} != {expected!r}"
            elif value.raw_text is not None:
                return f"{where}: ecCodes has no text"
            continue
        if theirs == MISSING:
            if value.raw_value is not None:
                return f"{where}: ecCodes missing"
        elif value.raw_value is None or not math.isclose(value.raw_value, theirs, rel_tol=REL_TOL, abs_tol=0.0):
            if not (value.raw_value == 0.0 and abs(theirs) < 1e-300):
                return f"{where}: value"
    if len(ours) != len(numeric):
        return f"lengths {len(ours)} != {len(numeric)} (first {limit} agree)"
    return None


_tables: dict[tuple, quorvel.TableSet] = {}


def decode(message: bytes) -> list:
    """decode_values_with_definitions, with each table set loaded once for the whole run;
    editions 2 and 3 through the package's own entry points, which read them."""
    try:
        parsed = _quorvel._parse_message(message)
    except ValueError:
        return quorvel.decode_values_with_definitions(message, str(DEFINITIONS))
    def package_decode(data: bytes, tables: quorvel.TableSet) -> list:
        return _quorvel._decode_message(parsed, data, tables).values()

    decode_with = quorvel.decode_values_with_tables if parsed.edition == 4 else package_decode
    key = (
        parsed.master_table_number,
        parsed.master_tables_version_number,
        parsed.local_tables_version_number,
        parsed.originating_centre,
        parsed.originating_subcentre,
    )
    if key not in _tables:
        try:
            _tables[key] = quorvel.TableSet.from_definitions(str(DEFINITIONS), parsed)
        except ValueError:
            _tables[key] = None  # the entry point then raises the loading error itself
    if _tables[key] is None:
        return quorvel.decode_values_with_definitions(message, str(DEFINITIONS))
    return decode_with(message, _tables[key])


def compare_message(message: bytes) -> str | None:
    """None when both decoders agree (or both refuse the message); else the difference."""
    try:
        reference = eccodes_reference(message)
    except Exception as error:  # ecCodes refuses it
        reference = error
    try:
        ours = decode(message)
    except ValueError as error:
        if isinstance(reference, Exception):
            return None
        return f"we fail: {error}"
    if isinstance(reference, Exception):
        return f"ecCodes fails: {reference!r}"
    return first_difference(ours, *reference)


# Messages where we differ from ecCodes on purpose, with the reason; keyed by the file's path
# under the shared data and the message's index in the file. None at present.
KNOWN_DIFFERENCES: dict[tuple[str, int], str] = {}


@pytest.mark.parametrize("path", shared_cases(corpus_paths(), CORPUS, "the BUFR corpus"),
                         ids=lambda p: str(p.relative_to(SHARED)))
def test_agrees_with_eccodes(path: Path):
    name = str(path.relative_to(SHARED))
    differences = []
    for index, message in enumerate(split(path.read_bytes())):
        if len(message) > 7 and message[7] not in (2, 3, 4):
            continue  # editions 0 and 1 are not ours to decode
        difference = compare_message(message)
        if difference is not None and (name, index) not in KNOWN_DIFFERENCES:
            differences.append(f"message {index}: {difference}")
    assert differences == []


def test_known_differences_still_differ(corpus_dir):
    """A known difference that went away is stale: its entry should be removed. (Also fails
    under CI when the corpus is missing, which would leave the test above without cases.)"""
    for (name, index), reason in KNOWN_DIFFERENCES.items():
        message = split((SHARED / name).read_bytes())[index]
        assert compare_message(message) is not None, reason


def written_back(message: bytes) -> bytes:
    """The message as quorvel writes it back from its decoded values (compressed if it was)."""
    [ours] = quorvel.read(message)
    return ours.write()


# Every eighth file of the corpus: compressed and uncompressed messages of editions 3 and 4,
# bitmaps, operators, local tables and texts among them.
WRITE_SAMPLE = corpus_paths()[::8]


@pytest.mark.parametrize("path", shared_cases(WRITE_SAMPLE, CORPUS, "the BUFR corpus"),
                         ids=lambda p: str(p.relative_to(SHARED)))
def test_eccodes_reads_our_rewrite_as_the_original(path: Path):
    """ecCodes decodes each message we write back to the values we decode from the original
    (which test_agrees_with_eccodes checks against ecCodes' decode of the original)."""
    differences = []
    for index, message in enumerate(split(path.read_bytes())):
        if len(message) > 7 and message[7] not in (2, 3, 4):
            continue
        try:
            ours = decode(message)
        except ValueError:
            continue  # nothing of ours to write back
        rewritten = written_back(message)
        try:
            reference = eccodes_reference(rewritten)
        except Exception as error:
            differences.append(f"message {index}: ecCodes refuses the rewrite: {error!r}")
            continue
        difference = first_difference(ours, *reference)
        if difference is not None:
            differences.append(f"message {index}: {difference}")
    assert differences == []
