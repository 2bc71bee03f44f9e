"""Writes seed inputs for the fuzzers from the real corpus and table files.

Usage: python3 scripts/fuzz_seeds.py OUT_DIR
"""

import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
CORPUS_EDITION3 = REPO.parent / "shared" / "corpus-edition3"
DEFINITIONS = Path("/usr/share/eccodes/definitions/bufr/tables/0/wmo/39")
WMO = REPO.parent / "shared" / "tables" / "wmo-bufr4"
MAX_SEED = 1_100_000


def messages(data: bytes):
    at = 0
    while (start := data.find(b"BUFR", at)) >= 0 and start + 8 <= len(data):
        length = int.from_bytes(data[start + 4 : start + 7], "big")
        if length < 8 or start + length > len(data):
            return
        yield data[start : start + length]
        at = start + length


def decode_seed(message: bytes) -> bytes | None:
    """The fuzz_decode layout: subsets, flags, descriptor count, descriptors, section 4 data."""
    try:
        s1 = int.from_bytes(message[8:11], "big")
        s2 = 8 + s1
        flag = message[17] if message[7] == 4 else message[15]  # section 1 octet 10 or 8
        s3 = s2 + (int.from_bytes(message[s2 : s2 + 3], "big") if flag else 0)
        s3_length = int.from_bytes(message[s3 : s3 + 3], "big")
        subsets = int.from_bytes(message[s3 + 4 : s3 + 6], "big")
        flags = message[s3 + 6]
        descriptors = message[s3 + 7 : s3 + s3_length]
        s4 = s3 + s3_length
        s4_length = int.from_bytes(message[s4 : s4 + 3], "big")
        data = message[s4 + 4 : s4 + s4_length]
    except IndexError:
        return None
    count = min(len(descriptors) // 2, 255)
    return bytes([subsets % 17, flags, count]) + descriptors[: 2 * count] + data


def descriptor_octets(codes: list[int]) -> bytes:
    out = b""
    for code in codes:
        f, rest = divmod(code, 100000)
        x, y = divmod(rest, 1000)
        out += bytes([(f << 6) | x, y])
    return out


# Bitmaps, quality information and their back-references (222000, 236000, 237000, 223255),
# uncompressed and compressed, for the decode fuzzer to mutate from.
BITMAP_DESCRIPTORS = [
    12101, 12103, 222000, 236000, 101002, 31031, 1031, 1032, 101002, 33007,
    222000, 237000, 1031, 1032, 101002, 33007, 223000, 237000, 1031, 1032, 102002, 223255, 33007,
]


# New reference values (203YYY), inserted text (205YYY), a local descriptor the tables lack
# after 206YYY, and data not present (221YYY).
OPERATOR_DESCRIPTORS = [
    203012, 12101, 7030, 203255, 12101, 7030, 205004, 206008, 25250, 1001, 221003, 12101, 1002,
    101002, 12103, 203000, 12101,
]


def decode_synthetic_seeds() -> dict[str, bytes]:
    data = bytes(range(0, 250, 3)) * 4
    seeds = {}
    for name, codes in (("bitmap", BITMAP_DESCRIPTORS), ("operators", OPERATOR_DESCRIPTORS)):
        descriptors = descriptor_octets(codes)
        count = len(codes)
        seeds[f"{name}-uncompressed"] = bytes([2, 0x80, count]) + descriptors + data
        seeds[f"{name}-compressed"] = bytes([4, 0xC0, count]) + descriptors + data
    return seeds


def edition2_message() -> bytes:
    """A small edition 2 message (16-bit centre, no sub-centre, year of century) for
    fuzz_message, which has no real one to start from."""
    section1 = bytes([0, 0, 98, 0, 0, 0, 0, 13, 0, 24, 1, 2, 3, 4, 0])
    section1 = (len(section1) + 3).to_bytes(3, "big") + section1
    section3 = bytes([0, 0, 1, 0x80]) + descriptor_octets([1001, 1002])
    section3 = (len(section3) + 3).to_bytes(3, "big") + section3
    section4 = bytes([0, 0x0F, 0xF0, 0x00])
    section4 = (len(section4) + 3).to_bytes(3, "big") + section4
    body = section1 + section3 + section4 + b"7777"
    return b"BUFR" + (len(body) + 8).to_bytes(3, "big") + bytes([2]) + body


def definitions_seeds() -> dict[str, bytes]:
    """fuzz_definitions inputs: master version, local version, then NUL-separated records."""
    table = b"D001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|7\n001002|WMOS|long|WMO STATION|Numeric|0|0|10\n"
    local = b"001001|WMOB|long|WMO BLOCK NUMBER|Numeric|0|0|8\n"
    return {
        "direct": bytes([0, 1]) + table,
        "alias-chain": bytes([3, 1]) + b"\0".join([table, b"0", b"1", b"2 \n", b"", b"", b"", b"3", local]),
        "alias-loop": bytes([5, 0]) + b"\0".join([b"", b"", b"", b"", b"5", b"4", b"..", b"/etc"]),
    }


def bundle_seed() -> bytes:
    """Sets 0 and 1 chosen, then a small bundle in the layout scripts/make_tables.py writes:
    an element of both sets, a sequence of set 0 and a code meaning of set 1. (The package's
    own bundle is longer than a fuzzer input may be.)"""
    strings = b"BLOCKCODE TABLEmeaning"
    index = b"{}"
    head = b"QVTB" + struct.pack("<II", 1, len(index)) + index
    head += b"\0" * (-len(head) % 8)
    counts = struct.pack("<6I", 2, len(strings), 1, 1, 1, 1)
    element = struct.pack("<QI8IiqII", 0b11, 1001, 0, 0, 0, 0, 0, 5, 5, 10, 0, 0, 7, 0)
    sequence = struct.pack("<QIIII", 0b01, 301001, 0, 1, 0)
    entry = struct.pack("<QQIIII", 0b10, 1, 1001, 15, 7, 0)
    return (bytes([0b11]) + head + counts + strings + element + sequence
            + struct.pack("<I", 1001) + entry)


def in_file_seeds() -> dict[str, bytes]:
    """The fuzz_in_file layout from NCEP's sample: the table message's section 4 data (its
    length in 2 octets first), then each data message in the fuzz_decode layout."""
    data = (REPO / "tests" / "data" / "pybufrkit" / "prepbufr.bufr").read_bytes()
    table, *rest = messages(data)
    table_seed = decode_seed(table)
    assert table_seed is not None
    table_data = table_seed[3 + 2 * table_seed[2]:]
    head = len(table_data).to_bytes(2, "big") + table_data
    return {f"prepbufr-{number}": head + seed for number, message in enumerate(rest)
            if (seed := decode_seed(message)) is not None and message[16] != 11}


def main() -> int:
    out = Path(sys.argv[1])
    # fuzz_roundtrip reads fuzz_decode's layout and starts from the same seeds.
    decoders = ("fuzz_decode", "fuzz_roundtrip")
    for name in ("fuzz_message", *decoders, "fuzz_tables", "fuzz_expand", "fuzz_definitions",
                 "fuzz_bundle", "fuzz_in_file"):
        (out / name).mkdir(parents=True, exist_ok=True)
    for name, seed in decode_synthetic_seeds().items():
        for decoder in decoders:
            (out / decoder / name).write_bytes(seed)
    for name, seed in definitions_seeds().items():
        (out / "fuzz_definitions" / name).write_bytes(seed)
    (out / "fuzz_message" / "edition-2").write_bytes(edition2_message())
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    files = sorted(p for root in (CORPUS, CORPUS_EDITION3) if root.exists()
                   for p in root.rglob("*") if p.is_file() and p.name not in skip)
    for index, path in enumerate(files):
        data = path.read_bytes()
        if len(data) <= MAX_SEED:
            (out / "fuzz_message" / f"{index:04}").write_bytes(data)
        for number, message in enumerate(messages(data)):
            if number >= 3:
                break
            seed = decode_seed(message)
            if seed and len(seed) <= MAX_SEED:
                for decoder in decoders:
                    (out / decoder / f"{index:04}-{number}").write_bytes(seed)
    tables = [
        (0, DEFINITIONS / "element.table"),
        (1, DEFINITIONS / "sequence.def"),
        (2, DEFINITIONS / "codetables" / "1003.table"),
    ]
    for selector, path in tables:
        if path.exists():
            (out / "fuzz_tables" / path.name).write_bytes(bytes([selector]) + path.read_bytes()[:MAX_SEED])
    b_files = sorted(WMO.glob("BUFRCREX_TableB_en_0*.csv"))[:1]
    d_files = sorted(WMO.glob("BUFR_TableD_en_0*.csv"))[:1]
    if b_files and d_files:
        seed = bytes([3]) + b_files[0].read_bytes()[:200_000] + b"\0" + d_files[0].read_bytes()[:200_000]
        (out / "fuzz_tables" / "wmo").write_bytes(seed)
    (out / "fuzz_expand" / "simple").write_bytes(bytes.fromhex("049b29" "0186a5" "049b2b"))
    (out / "fuzz_bundle" / "small").write_bytes(bundle_seed())
    for name, seed in in_file_seeds().items():
        (out / "fuzz_in_file" / name).write_bytes(seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
