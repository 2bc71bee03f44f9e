"""Messages built to make the decoder do as much work as a few octets can ask for, and the small
table tree they are decoded with. Shared by test_hostile.py (which checks that each one fails
fast with the walk's clear error) and benchmarks/bench_hostile.py (which prints the time and
peak memory each one costs).

Work that reads no bits is the danger: a zero-width element, an operator that leaves a marker
value, an operator that changes nothing, an empty sequence or a compressed column without
increments repeat without ever running out of section 4 data. Regular replications nest up to
64 levels deep, and a delayed factor may be as wide as 32 bits, so a message of a few dozen
octets can ask for 255^8 or 4,294,967,294 passes.
"""

from __future__ import annotations

from pathlib import Path

from bufr_builder import Bits, build_message

ELEMENTS = [
    "001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7",
    "001099|ZERO|long|ZERO WIDTH ELEMENT|Numeric|0|0|0",
    "031001|DRF|long|DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|8",
    "031002|DRF16|long|EXTENDED DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|16",
    "031099|DRF32|long|VERY WIDE DELAYED DESCRIPTOR REPLICATION FACTOR|Numeric|0|0|32",
    "031031|DPI|long|DATA PRESENT INDICATOR|FLAG TABLE|0|0|1",
]
SEQUENCES = [
    '"300001" = [ ]',  # an empty sequence: a step that reads and outputs nothing
]

# The limits the walk and the expansion chose (src/codec/rules.hpp, src/tables/expand.hpp); the
# walk's are those of any message whose section 4 is under 625,000 octets.
MAX_DECODED_VALUES = 5_000_000
MAX_WALK_STEPS = 20_000_000
MAX_EXPANDED_CODES = 1 << 20
MAX_EXPANSION_STEPS = 1 << 24

VALUES_EXCEEDED = f"csv/table parse error: data walk exceeded its limit of {MAX_DECODED_VALUES} decoded values"
STEPS_EXCEEDED = f"csv/table parse error: data walk exceeded its limit of {MAX_WALK_STEPS} descriptor steps"
CODES_EXCEEDED = f"csv/table parse error: descriptor expansion exceeds the limit of {MAX_EXPANDED_CODES} codes"
EXPANSION_STEPS_EXCEEDED = (
    f"csv/table parse error: descriptor expansion exceeds the limit of {MAX_EXPANSION_STEPS} steps"
)


def write_tables(directory: Path) -> Path:
    """The element table and sequences above as an ecCodes table directory."""
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "element.table").write_text("\n".join(ELEMENTS) + "\n")
    (directory / "sequence.def").write_text("\n".join(SEQUENCES) + "\n")
    return directory


def nested(levels: int, body: list[int], count: int = 255) -> list[int]:
    """`levels` regular replications of `count`, each over everything after it: 1-0X-YYY where X
    counts the codes that follow, the innermost over `body`."""
    codes = list(body)
    for _ in range(levels):
        codes = [100000 + len(codes) * 1000 + count] + codes
    return codes


# name -> (descriptors, section 4 data, message options, expected error text). Each asks for
# far more than the limits allow; the comment says which limit ends it.
HOSTILE = {
    # 255^8 zero-width values: the value cap.
    "nested-zero-width": (nested(8, [1099]), b"", {}, VALUES_EXCEEDED),
    # 255^8 operator markers (222000 leaves one value each): the value cap.
    "nested-markers": (nested(8, [222000]), b"", {}, VALUES_EXCEEDED),
    # 255^8 passes over an operator that leaves no value (201129 changes a width): the step cap.
    "nested-plain-operators": (nested(8, [201129]), b"", {}, STEPS_EXCEEDED),
    # 255^8 passes over an empty sequence: the step cap.
    "nested-empty-sequences": (nested(8, [300001]), b"", {}, STEPS_EXCEEDED),
    # One delayed factor of 4,294,967,294 (all ones would be missing) over a zero-width element.
    "huge-factor-zero-width": ([101000, 31099, 1099], Bits().append(0xFFFFFFFE, 32), {}, VALUES_EXCEEDED),
    # The same factor over an empty sequence: the step cap.
    "huge-factor-empty": ([101000, 31099, 300001], Bits().append(0xFFFFFFFE, 32), {}, STEPS_EXCEEDED),
    # 65,535 subsets of the nested zero-width body: the first subset already hits the cap.
    "many-subsets-uncompressed": (nested(4, [1099]), b"", {"subsets": 65535}, VALUES_EXCEEDED),
    # Compressed, 65,535 subsets: each marker column holds 65,535 values, so the cap on
    # columns (values / subsets) ends it after 76 columns.
    "compressed-marker-columns": (
        nested(8, [222000]),
        b"",
        {"subsets": 65535, "compressed": True},
        VALUES_EXCEEDED,
    ),
    # Compressed, 65,535 subsets, columns of a zero-width element: R0 takes no bits and NBINC
    # 6, so each column of 65,535 values costs 6 bits of section 4.
    "compressed-zero-width-columns": (
        [103100, 1099, 1099, 1099],
        Bits().append(0, 6 * 400),
        {"subsets": 65535, "compressed": True},
        VALUES_EXCEEDED,
    ),
    # Compressed, one uniform factor column of 4,294,967,294 over an empty sequence.
    "compressed-huge-factor": (
        [101000, 31099, 300001],
        Bits().compressed(0xFFFFFFFE, 32, [0] * 3),
        {"subsets": 3, "compressed": True},
        STEPS_EXCEEDED,
    ),
    # Compressed, no subsets: no column is kept, but the walk still runs and must still end.
    "compressed-no-subsets": (nested(8, [222000]), b"", {"subsets": 0, "compressed": True}, STEPS_EXCEEDED),
}


def hostile_message(name: str) -> bytes:
    descriptors, data, options, _ = HOSTILE[name]
    return build_message(descriptors=descriptors, data=data, **options)


# Expansions that ask for more codes than memory holds: name -> (descriptors, expected text).
HOSTILE_EXPANSIONS = {
    # 255^8 copies of one element: the cap on output codes.
    "nested-elements": (nested(8, [1001]), CODES_EXCEEDED),
    # 255^8 passes over an operator the expansion drops (201129): the cap on steps.
    "nested-dropped-operators": (nested(8, [201129]), EXPANSION_STEPS_EXCEEDED),
}
