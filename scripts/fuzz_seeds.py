"""Writes seed inputs for the fuzzers from the real corpus and table files.

Usage: python3 scripts/fuzz_seeds.py OUT_DIR
"""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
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
        s3 = s2 + (int.from_bytes(message[s2 : s2 + 3], "big") if message[17] else 0)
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


def main() -> int:
    out = Path(sys.argv[1])
    for name in ("fuzz_message", "fuzz_decode", "fuzz_tables", "fuzz_expand"):
        (out / name).mkdir(parents=True, exist_ok=True)
    skip = {"MANIFEST.tsv", "SOURCES.md"}
    files = sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name not in skip) if CORPUS.exists() else []
    for index, path in enumerate(files):
        data = path.read_bytes()
        if len(data) <= MAX_SEED:
            (out / "fuzz_message" / f"{index:04}").write_bytes(data)
        for number, message in enumerate(messages(data)):
            if number >= 3:
                break
            seed = decode_seed(message)
            if seed and len(seed) <= MAX_SEED:
                (out / "fuzz_decode" / f"{index:04}-{number}").write_bytes(seed)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
