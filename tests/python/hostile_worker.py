"""The risky loops of test_hostile.py, run in a child process so that a crash fails the test
instead of killing pytest, and so that peak memory is the child's own. Each command prints one
JSON object on its last line of output.

    python3 hostile_worker.py message NAME TABLE_DIR   one hostile message
    python3 hostile_worker.py validate NAME TABLE_DIR  one hostile message, validated
    python3 hostile_worker.py expand NAME TABLE_DIR    one hostile expansion
    python3 hostile_worker.py at-cap TABLE_DIR         the largest uncompressed decode allowed
    python3 hostile_worker.py mutate STATE_FILE        every corpus message, cut and bit-flipped
    python3 hostile_worker.py repeat ROUNDS            every corpus message decoded again and again

Before each risky call `mutate` writes the call's label to STATE_FILE, so that the parent can
name the input that crashed the child.
"""

from __future__ import annotations

import gc
import json
import random
import resource
import sys
import time
import zlib
from pathlib import Path

import quorvel
from bufr_builder import Bits, build_message
from conftest import CORPUS, DEFINITIONS
from hostile_messages import HOSTILE_EXPANSIONS, MAX_DECODED_VALUES, hostile_message
from quorvel import _quorvel


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def current_rss_mb() -> float:
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * resource.getpagesize() / (1024 * 1024)


def timed(call) -> dict:
    """Runs `call`; reports its result size or its exception, and its time and peak memory."""
    start = time.perf_counter()
    try:
        result = call()
        outcome = {"returned": len(result)}
    except ValueError as error:
        outcome = {"error": str(error)}
    outcome["seconds"] = time.perf_counter() - start
    outcome["peak_mb"] = peak_rss_mb()
    return outcome


def corpus_messages(per_file: int = 2) -> list[tuple[str, bytes]]:
    """Up to `per_file` edition 4 messages of every corpus file, labelled file#index."""
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    out = []
    for path in sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name not in skip):
        data, at, index = path.read_bytes(), 0, 0
        while index < per_file:
            start = data.find(b"BUFR", at)
            if start < 0 or start + 8 > len(data):
                break
            length = int.from_bytes(data[start + 4 : start + 7], "big")
            if length < 8 or start + length > len(data):
                at = start + 4
                continue
            message = data[start : start + length]
            at = start + length
            if message[7] == 4:
                out.append((f"{path.relative_to(CORPUS)}#{index}", message))
            index += 1
    return out


class Tables:
    """One TableSet per table choice of section 1, loaded once: the decodes then cost only the
    decode. None where the tables cannot be loaded (those messages are decoded through
    decode_values_with_definitions, which raises the loading error itself)."""

    def __init__(self) -> None:
        self.sets: dict[tuple, quorvel.TableSet | None] = {}

    def for_message(self, message: bytes) -> quorvel.TableSet | None:
        try:
            parsed = quorvel.parse_bytes(message)
        except ValueError:
            return None
        key = (
            parsed.master_table_number,
            parsed.master_tables_version_number,
            parsed.local_tables_version_number,
            parsed.originating_centre,
            parsed.originating_subcentre,
        )
        if key not in self.sets:
            try:
                self.sets[key] = quorvel.TableSet.from_definitions(str(DEFINITIONS), parsed)
            except ValueError:
                self.sets[key] = None
        return self.sets[key]


def section_offsets(message: bytes) -> tuple[int, int] | None:
    """Offsets of sections 3 and 4, or None for a message whose framing is already broken."""
    try:
        parsed = quorvel.parse_bytes(message)
    except ValueError:
        return None
    s3 = 8 + parsed.section1_length + parsed.section2_length
    return s3, s3 + parsed.section3_length


def with_section4_cut(message: bytes, s4: int, keep: int) -> bytes:
    """The message with only the first `keep` octets of its section 4 data, every length
    patched to match: the walk then runs out of bits somewhere inside it."""
    data = message[s4 + 4 : s4 + int.from_bytes(message[s4 : s4 + 3], "big")][:keep]
    body = message[8:s4] + (len(data) + 4).to_bytes(3, "big") + b"\x00" + data + b"7777"
    return b"BUFR" + (len(body) + 8).to_bytes(3, "big") + b"\x04" + body


def with_flipped_bits(message: bytes, start: int, rng: random.Random, flips: int) -> bytes:
    """The message with `flips` random bits flipped from offset `start` (sections 3 and 4,
    their length fields included) to the terminator."""
    octets = bytearray(message)
    end = len(message) - 4
    for _ in range(flips):
        bit = rng.randrange((end - start) * 8)
        octets[start + bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(octets)


def mutants(label: str, message: bytes) -> list[tuple[str, bytes]]:
    """Cut and flipped copies of one message, the same on every run (seeded by the label)."""
    rng = random.Random(zlib.crc32(label.encode()))
    out = []
    for keep in sorted({len(message) * k // 12 for k in range(12)} | {len(message) - 1, 8, 25}):
        out.append((f"prefix {keep}", message[:keep]))
    offsets = section_offsets(message)
    if offsets is None:
        return out
    s3, s4 = offsets
    data_length = int.from_bytes(message[s4 : s4 + 3], "big") - 4
    for keep in sorted({max(data_length, 0) * k // 12 for k in range(12)} | {max(data_length - 1, 0)}):
        out.append((f"section 4 cut to {keep}", with_section4_cut(message, s4, keep)))
    for variant in range(24):
        flips = 1 + variant % 4
        out.append((f"flip {variant} ({flips} bits)", with_flipped_bits(message, s3, rng, flips)))
    return out


def mutate(state_file: Path) -> dict:
    tables = Tables()
    calls, decoded, failed, slowest = 0, 0, 0, (0.0, "")
    unexpected = []
    for label, message in corpus_messages():
        table_set = tables.for_message(message)
        for what, mutant in mutants(label, message):
            case = f"{label}: {what}"
            state_file.write_text(case)
            entry_points = [("parse_all_bytes", lambda: quorvel.parse_all_bytes(mutant))]
            if table_set is not None:
                entry_points.append(("decode_values_with_tables", lambda: quorvel.decode_values_with_tables(mutant, table_set)))
                # The package's table reader scans, parses and decodes the buffer by itself.
                entry_points.append(("_read_table", lambda: _quorvel._read_table(mutant, lambda m: table_set, False, True)))
            else:
                entry_points.append(
                    ("decode_values_with_definitions", lambda: quorvel.decode_values_with_definitions(mutant, str(DEFINITIONS)))
                )
            for name, call in entry_points:
                calls += 1
                start = time.perf_counter()
                try:
                    call()
                    decoded += 1
                except ValueError:
                    failed += 1
                except BaseException as error:  # anything but ValueError is a fault
                    unexpected.append(f"{case}: {name} raised {error!r}")
                seconds = time.perf_counter() - start
                if seconds > slowest[0]:
                    slowest = (seconds, f"{case}: {name}")
    return {
        "calls": calls,
        "decoded": decoded,
        "failed": failed,
        "unexpected": unexpected,
        "slowest_seconds": slowest[0],
        "slowest": slowest[1],
        "peak_mb": peak_rss_mb(),
    }


def repeat(rounds: int) -> dict:
    """Decodes every corpus message (and a set of failing calls) `rounds` times; reports the
    resident memory after each round, after a collection."""
    tables = Tables()
    work = [(message, tables.for_message(message)) for _, message in corpus_messages(per_file=1)]
    some = work[:: max(1, len(work) // 8)]
    broken = build_message(descriptors=[1001], data=b"")  # runs out of bits
    missing_dir = str(CORPUS / "no such table directory")

    def failures() -> None:
        calls = [
            lambda: quorvel.decode_values(b"BUFR", missing_dir),
            lambda: quorvel.decode_values_with_tables(broken, quorvel.TableSet()),
            lambda: quorvel.decode_values(some[0][0], missing_dir),
            lambda: quorvel.expand_descriptors(missing_dir, [1001]),
            lambda: quorvel.TableSet().expand([301001]),
            lambda: quorvel.TableSet.from_eccodes(missing_dir),
            lambda: quorvel.parse_file(missing_dir),
            lambda: quorvel.parse_all_file(missing_dir),
        ]
        for call in calls:
            try:
                call()
            except (ValueError, OSError):
                pass

    rss = []
    for _ in range(rounds):
        for message, table_set in work:
            try:
                if table_set is None:
                    quorvel.decode_values_with_definitions(message, str(DEFINITIONS))
                else:
                    values = quorvel.decode_values_with_tables(message, table_set)
                    for value in values[:50]:
                        (value.name, value.data, value.raw_text, value.raw_meaning, repr(value))
                quorvel.parse_all_bytes(message)
            except ValueError:
                pass
        for message, _ in some:
            try:
                quorvel.decode_values_with_definitions(message, str(DEFINITIONS))
            except ValueError:
                pass
        for _ in range(20):
            failures()
        gc.collect()
        rss.append(current_rss_mb())
    return {"messages": len(work), "rss_mb": rss, "peak_mb": peak_rss_mb()}


def main(argv: list[str]) -> int:
    command = argv[1]
    if command == "message":
        table_set = quorvel.TableSet.from_eccodes(argv[3])
        message = hostile_message(argv[2])
        report = timed(lambda: quorvel.decode_values_with_tables(message, table_set))
    elif command == "validate":
        # The validator decodes with the same walks and limits: an error finding, fast.
        table_set = quorvel.TableSet.from_eccodes(argv[3])
        message = hostile_message(argv[2])
        found: list[tuple[int, str, str, str, str]] = []
        report = timed(lambda: found.extend(_quorvel._validate_message(message, table_set))
                       or found)
        report["rules"] = sorted({(level, rule) for _, level, _, rule, _ in found})
    elif command == "expand":
        table_set = quorvel.TableSet.from_eccodes(argv[3])
        codes = HOSTILE_EXPANSIONS[argv[2]][0]
        report = timed(lambda: table_set.expand(codes))
    elif command == "at-cap":
        # A factor of cap - 1 over a zero-width element: with the factor's own value, exactly
        # the cap. One more is refused.
        table_set = quorvel.TableSet.from_eccodes(argv[2])
        reports = []
        for factor in (MAX_DECODED_VALUES - 1, MAX_DECODED_VALUES):
            message = build_message(descriptors=[101000, 31099, 1099], data=Bits().append(factor, 32))
            reports.append(timed(lambda: quorvel.decode_values_with_tables(message, table_set)))
            gc.collect()
        # With 204001 in force every element brings a one-bit associated field, a value of its
        # own: 1 + 2 * 2,499,999 values fit, 1 + 2 * 2,500,000 pass the cap by one.
        for factor in ((MAX_DECODED_VALUES - 1) // 2, (MAX_DECODED_VALUES + 1) // 2):
            message = build_message(
                descriptors=[204001, 101000, 31099, 1099], data=Bits().append(factor, 32).append(0, factor)
            )
            reports.append(timed(lambda: quorvel.decode_values_with_tables(message, table_set)))
            gc.collect()
        report = {
            "at_cap": reports[0],
            "past_cap": reports[1],
            "associated_under_cap": reports[2],
            "associated_past_cap": reports[3],
        }
    elif command == "mutate":
        report = mutate(Path(argv[2]))
    elif command == "repeat":
        report = repeat(int(argv[2]))
    else:
        raise SystemExit(f"unknown command {command}")
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
