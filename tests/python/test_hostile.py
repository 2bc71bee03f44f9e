"""Bad, cut, corrupted and hostile input: every call either returns or raises a clear exception,
within bounded time and memory, without leaking memory or references, from any thread.

The loops that could crash the interpreter run in a child process (hostile_worker.py), so that
a crash fails the test that caused it instead of ending the run. Times and peak memory are
checked only against generous sanity bounds; benchmarks/bench_hostile.py prints the figures.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message
from quorvel import _quorvel
from hostile_messages import (
    EXPANSION_STEPS_EXCEEDED,
    HOSTILE,
    HOSTILE_EXPANSIONS,
    MAX_DECODED_VALUES,
    MAX_EXPANSION_STEPS,
    VALUES_EXCEEDED,
    write_tables,
)

HERE = Path(__file__).resolve().parent
WORKER = HERE / "hostile_worker.py"

# Sanity bounds, far above what the limits cost (about 2 s and 620 MB at the value cap on a
# loaded two-core machine): they catch a limit that stopped working, not a slow machine.
MAX_SECONDS = 20.0
MAX_PEAK_MB = 2048


def run_worker(*args: str, state_file: Path | None = None, timeout: float = 600) -> dict:
    """Runs one worker command in a child interpreter and returns its JSON report; a crash or a
    hang fails the test with the child's output (and the input it was on)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), *sys.path])
    try:
        done = subprocess.run(
            [sys.executable, str(WORKER), *args], capture_output=True, text=True, env=env, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        where = state_file.read_text() if state_file and state_file.exists() else "?"
        pytest.fail(f"worker {args[0]} ran past {timeout} s, on {where}")
    if done.returncode != 0:
        where = state_file.read_text() if state_file and state_file.exists() else "?"
        pytest.fail(
            f"worker {args[0]} ended with status {done.returncode} on {where}\n"
            f"{done.stdout[-2000:]}\n{done.stderr[-4000:]}"
        )
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def hostile_tables(tmp_path_factory) -> Path:
    return write_tables(tmp_path_factory.mktemp("hostile") / "tables")


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_message_fails_fast_with_the_limit(name, hostile_tables):
    report = run_worker("message", name, str(hostile_tables))
    assert report.get("error") == HOSTILE[name][3]
    assert report["seconds"] < MAX_SECONDS
    assert report["peak_mb"] < MAX_PEAK_MB


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_message_gives_validate_an_error_finding_fast(name, hostile_tables):
    report = run_worker("validate", name, str(hostile_tables))
    assert report["rules"] == [["error", "decode"]]
    assert report["seconds"] < MAX_SECONDS
    assert report["peak_mb"] < MAX_PEAK_MB


@pytest.mark.parametrize("name", sorted(HOSTILE_EXPANSIONS))
def test_hostile_expansion_fails_fast_with_the_limit(name, hostile_tables):
    report = run_worker("expand", name, str(hostile_tables))
    assert report.get("error") == HOSTILE_EXPANSIONS[name][1]
    assert report["seconds"] < MAX_SECONDS
    assert report["peak_mb"] < MAX_PEAK_MB


def test_value_cap_admits_exactly_its_count(hostile_tables):
    """The largest decode allowed succeeds within the memory bound; one value more fails, also
    when the value past the cap is an element's associated field."""
    report = run_worker("at-cap", str(hostile_tables))
    assert report["at_cap"].get("returned") == MAX_DECODED_VALUES
    assert report["past_cap"].get("error") == VALUES_EXCEEDED
    assert report["associated_under_cap"].get("returned") == MAX_DECODED_VALUES - 1
    assert report["associated_past_cap"].get("error") == VALUES_EXCEEDED
    assert report["past_cap"]["peak_mb"] < MAX_PEAK_MB


@pytest.mark.slow
def test_cut_and_corrupted_corpus_messages_decode_or_raise(corpus_dir, tmp_path):
    """Every corpus message, cut at a dozen places (whole-message prefixes, and section 4 data
    cut with every length patched to match) and with 1 to 4 random bits flipped in sections 3
    and 4 (24 variants, seeded by the message's name), through parse_all_bytes and a decode."""
    state = tmp_path / "case"
    report = run_worker("mutate", str(state), state_file=state, timeout=1800)
    assert report["unexpected"] == []
    assert report["calls"] > 10_000 and report["decoded"] > 0 and report["failed"] > 0
    assert report["slowest_seconds"] < MAX_SECONDS, report["slowest"]
    assert report["peak_mb"] < MAX_PEAK_MB


def test_repeated_decoding_keeps_memory_flat(corpus_dir):
    """Decoding the corpus over and over, successes and failures of every entry point, grows
    no memory once the first rounds have warmed the allocator up."""
    report = run_worker("repeat", "10")
    rss = report["rss_mb"]
    assert max(rss[3:]) - rss[2] < 8, rss


# ---------------------------------------------------------------------------------------------
# Reference counts. Every entry point, on success and on failure, must leave the counts of its
# arguments and of the shared singletons as it found them. 3.11 has no immortal objects, so a
# lost or an extra reference to None or True shows in its count.

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001015|STSN|string|STATION OR SITE NAME|CCITT IA5|0|0|32",
    "002001|TOST|table|TYPE OF STATION|CODE TABLE|0|0|2",
]


@pytest.fixture(scope="module")
def ref_tables(tmp_path_factory) -> Path:
    directory = tmp_path_factory.mktemp("refs")
    (directory / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (directory / "sequence.def").write_text('"300001" = [ 001001, 002001 ]\n')
    (directory / "codetables").mkdir()
    (directory / "codetables" / "2001.table").write_text("0 0 AUTOMATIC\n1 1 MANNED\n")
    return directory


GOOD = build_message(
    descriptors=[300001, 1015, 2001], data=Bits().append(6, 7).append(1, 2).chars("AB  ").missing(2), master_version=39
)
CUT = build_message(descriptors=[300001, 1015], data=Bits().append(6, 7), master_version=39)


class Row(tuple):
    """A record type for the decoded message's records."""


def ref_cases(table_dir: Path, corpus_file: Path) -> list[tuple[str, object, tuple]]:
    """(id, call, arguments): call(*arguments) runs one entry point."""
    tables = quorvel.TableSet.from_eccodes(str(table_dir))
    message = quorvel.parse_bytes(GOOD)
    missing = str(table_dir / "missing")
    definitions = "/usr/share/eccodes/definitions"
    decoded = _quorvel._decode_message(message, GOOD, tables)
    # Imported here: importing pyarrow with the module disturbed the counts of the interned
    # keyword names that test_keyword_names_keep_their_counts watches.
    import pyarrow as pa

    def choose(bufr: quorvel.BufrMessage) -> quorvel.TableSet:
        return tables

    def fail(bufr: quorvel.BufrMessage) -> quorvel.TableSet:
        raise OSError(bufr.edition)  # not a message failure: the read stops with it

    def refuse(bufr: quorvel.BufrMessage) -> quorvel.TableSet:
        raise ValueError(f"no tables for edition {bufr.edition}")  # every message fails

    return [
        ("parse_bytes", quorvel.parse_bytes, (GOOD,)),
        ("parse_bytes-bad", quorvel.parse_bytes, (GOOD[:-1],)),
        ("parse_bytes-type", quorvel.parse_bytes, (bytearray(GOOD),)),
        ("parse_all_bytes", quorvel.parse_all_bytes, (GOOD + GOOD,)),
        ("parse_all_bytes-bad", quorvel.parse_all_bytes, (GOOD + GOOD[:20],)),
        ("parse_file", quorvel.parse_file, (str(corpus_file),)),
        ("parse_file-missing", quorvel.parse_file, (missing,)),
        ("parse_all_file", quorvel.parse_all_file, (str(corpus_file),)),
        ("parse_all_file-missing", quorvel.parse_all_file, (missing,)),
        ("expand_descriptors", quorvel.expand_descriptors, (str(table_dir), [300001, 1015])),
        ("expand_descriptors-bad", quorvel.expand_descriptors, (str(table_dir), [300002])),
        ("expand_descriptors-overflow", quorvel.expand_descriptors, (str(table_dir), [1, -1])),
        ("decode_values", quorvel.decode_values, (GOOD, str(table_dir))),
        ("decode_values-cut", quorvel.decode_values, (CUT, str(table_dir))),
        ("decode_values-no-tables", quorvel.decode_values, (GOOD, missing)),
        ("decode_values_with_tables", quorvel.decode_values_with_tables, (GOOD, tables)),
        ("decode_values_with_tables-cut", quorvel.decode_values_with_tables, (CUT, tables)),
        ("decode_values_with_tables-type", quorvel.decode_values_with_tables, (GOOD, message)),
        ("decode_values_with_definitions", quorvel.decode_values_with_definitions, (corpus_file.read_bytes(), definitions)),
        ("decode_values_with_definitions-bad", quorvel.decode_values_with_definitions, (GOOD, missing)),
        ("from_eccodes", quorvel.TableSet.from_eccodes, (str(table_dir),)),
        ("from_eccodes-missing", quorvel.TableSet.from_eccodes, (missing,)),
        ("from_definitions", quorvel.TableSet.from_definitions, (definitions, message)),
        ("from_definitions-missing", quorvel.TableSet.from_definitions, (missing, message)),
        ("from_bufr4_45-missing", quorvel.TableSet.from_bufr4_45, (missing,)),
        ("expand", tables.expand, ((300001, 1015),)),
        ("expand-bad", tables.expand, ([300002],)),
        ("expand-str", tables.expand, ("300001",)),
        ("get_element", tables.get_element, (1001,)),
        ("get_element-absent", tables.get_element, (9,)),
        ("get_meaning", tables.get_meaning, (2001, 1)),
        ("get_meaning-absent", tables.get_meaning, (2001, 7)),
        ("_decode_message", _quorvel._decode_message, (message, GOOD, tables)),
        ("_decode_message-cut", _quorvel._decode_message, (quorvel.parse_bytes(CUT), CUT, tables)),
        ("_decode_message-short", _quorvel._decode_message, (message, GOOD[:20], tables)),
        ("_DecodedMessage.records", decoded.records, (Row,)),
        ("_DecodedMessage.columns", decoded.columns, ()),
        ("_DecodedMessage.values", decoded.values, ()),
        ("_DecodedMessage.table", lambda: pa.table(decoded.table(3, 40)), ()),
        ("_read_table", lambda: pa.table(_quorvel._read_table(GOOD + CUT + GOOD[:30], choose, False)[0]), ()),
        ("_read_table-raises", _quorvel._read_table, (GOOD, fail, False)),
        ("_read_table-refused", _quorvel._read_table, (GOOD + GOOD, refuse, False)),
        ("_join_tables", lambda: pa.table(_quorvel._join_tables([(decoded, 1, 2), (decoded, 3, 4)])), ()),
        ("_join_tables-bad", _quorvel._join_tables, ([(decoded, 1)],)),
        ("_dump_text", _quorvel._dump_text, ([(decoded, b"# head\n", 0)], "text", len, 2)),
        ("_dump_text-json", _quorvel._dump_text, ([(decoded, b"{", 1)], "json-columns", len, 1)),
        ("_dump_text-layout", _quorvel._dump_text, ([(decoded, b"", 0)], "rows", len, 1)),
        ("_dump_text-subset", _quorvel._dump_text, ([(decoded, b"", 9)], "text", len, 1)),
        ("_dump_text-write-raises", _quorvel._dump_text, ([(decoded, b"", 0)], "json", int, 1)),
        ("_group_records", _quorvel._group_records, (Row, decoded.columns())),
        ("_group_records-bad", _quorvel._group_records, (Row, ([9], [1], ["a"], ["b"], [None], [None]))),
        ("Descriptor", quorvel.Descriptor, (0, 1, 1)),
        ("Descriptor-overflow", quorvel.Descriptor, (0, 1, 256)),
        ("from_fxy", quorvel.Descriptor.from_fxy, (1001,)),
    ]


def decode_every_field(values) -> None:
    for value in values:
        (value.descriptor, value.name, value.raw_value, value.raw, value.raw_text, value.raw_meaning, value.data)
        repr(value)


def test_reference_counts_are_unchanged_by_every_entry_point(ref_tables, corpus_files):
    corpus_file = next(p for p in corpus_files if p.stat().st_size < 5000)
    failures = []
    for name, call, arguments in ref_cases(ref_tables, corpus_file):
        watched = [None, True, False, call, *arguments]
        if arguments and isinstance(arguments[-1], list):
            watched.extend(arguments[-1])

        def run() -> None:
            try:
                result = call(*arguments)
                if isinstance(result, list) and result and isinstance(result[0], quorvel.DecodedValue):
                    decode_every_field(result)
            except (ValueError, OSError, TypeError, OverflowError):
                pass

        run()  # first-call caches (imports, interned strings) settle here
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(100):
            run()
        after = [sys.getrefcount(o) for o in watched]
        if before != after:
            failures.append(f"{name}: {before} -> {after}")
    assert failures == []


def test_keyword_names_keep_their_counts(ref_tables):
    """Keyword names are interned strs shared by the whole interpreter."""
    names = [sys.intern(n) for n in ("data", "table_dir", "tables", "descriptors", "path")]
    tables = quorvel.TableSet.from_eccodes(str(ref_tables))
    quorvel.decode_values_with_tables(data=GOOD, tables=tables)
    # Garbage of earlier tests that refers to these names may be collected during the loop.
    gc.collect()
    before = [sys.getrefcount(n) for n in names]
    for _ in range(100):
        quorvel.decode_values_with_tables(data=GOOD, tables=tables)
        quorvel.decode_values(data=GOOD, table_dir=str(ref_tables))
        tables.expand(descriptors=[300001])
        with pytest.raises(TypeError):
            quorvel.decode_values_with_tables(data=GOOD, table=tables)
        with pytest.raises(OSError):
            quorvel.parse_file(path=str(ref_tables / "missing"))
    gc.collect()
    assert [sys.getrefcount(n) for n in names] == before


# ---------------------------------------------------------------------------------------------
# Threads. Calls hold the interpreter lock throughout, so threads only interleave between calls;
# one TableSet shared by every thread must still give each the same values as one thread gets.


def test_threads_sharing_one_table_set_agree_with_one_thread(corpus_files, definitions_root):
    by_key: dict[tuple, quorvel.TableSet] = {}
    work = []
    for path in corpus_files[:: max(1, len(corpus_files) // 40)]:
        data = path.read_bytes()
        try:
            parsed = quorvel.parse_bytes(data[data.find(b"BUFR") :][: quorvel.parse_all_bytes(data)[0].total_length])
        except (ValueError, IndexError):
            continue
        key = (parsed.master_tables_version_number, parsed.local_tables_version_number, parsed.originating_centre)
        if key not in by_key:
            try:
                by_key[key] = quorvel.TableSet.from_definitions(str(definitions_root), parsed)
            except ValueError:
                continue
        work.append((data, by_key[key]))
    assert len(work) >= 10

    def decode(data: bytes, tables: quorvel.TableSet) -> list[str] | str:
        try:
            return [repr(v) for v in quorvel.decode_values_with_tables(data, tables)]
        except ValueError as error:
            return f"ValueError: {error}"

    expected = [decode(data, tables) for data, tables in work]
    results: dict[int, list] = {}
    errors: list[BaseException] = []

    def worker(index: int) -> None:
        try:
            # Each thread starts at a different message, so different messages run side by side.
            order = list(range(len(work)))[index:] + list(range(len(work)))[:index]
            mine = {}
            for _ in range(3):
                for i in order:
                    mine.setdefault(i, []).append(decode(*work[i]))
            results[index] = mine
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch between threads as often as the interpreter allows
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    for mine in results.values():
        for i, runs in mine.items():
            assert runs == [expected[i]] * 3


@pytest.mark.parametrize("function", [quorvel.parse_file, quorvel.parse_all_file], ids=lambda f: f.__name__)
def test_endless_device_is_refused_not_read_into_memory(function):
    """A path to a device that never ends (or a pipe that streams on) fails with OSError once
    it passes the bound for files without a size, instead of filling memory."""
    with pytest.raises(OSError) as info:
        function("/dev/zero")
    assert str(info.value) == f"stream is longer than {1 << 28} octets"
    assert type(info.value) is OSError


class LyingLength:
    """A sequence whose __len__ claims far more items than __getitem__ serves."""

    def __init__(self, claimed: int) -> None:
        self.claimed = claimed

    def __len__(self) -> int:
        return self.claimed

    def __getitem__(self, index: int) -> int:
        if index >= 3:
            raise IndexError(index)
        return 1001


@pytest.mark.parametrize(
    "codes, exception, text",
    [
        (range(2**40), ValueError, EXPANSION_STEPS_EXCEEDED),
        (range(MAX_EXPANSION_STEPS + 1), ValueError, EXPANSION_STEPS_EXCEEDED),
        (LyingLength(2**62), ValueError, EXPANSION_STEPS_EXCEEDED),
        (LyingLength(1000), IndexError, "3"),
    ],
    ids=["range-2**40", "one-past-the-step-limit", "len-2**62", "len-1000-items-3"],
)
def test_long_descriptor_sequences_fail_before_filling_memory(codes, exception, text, ref_tables):
    """Every code costs the expansion a step, so a longer sequence is refused on its length
    before a code is collected; a length that lies is never trusted to size a buffer."""
    for call in (quorvel.TableSet().expand, lambda c: quorvel.expand_descriptors(str(ref_tables), c)):
        with pytest.raises(exception) as info:
            call(codes)
        assert str(info.value) == text
