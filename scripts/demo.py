"""Decode real BUFR messages and print what they hold, code and flag values with their meanings.

Usage: python scripts/demo.py [FILE ...] [--definitions DIR] [--limit N]

With no FILE, decodes the sample messages in examples/: a SYNOP, a TEMP and a compressed
satellite message. Tables are found as `quorvel.read` finds them, unless --definitions names
an ecCodes definitions root.
"""

import argparse
import sys
from pathlib import Path

import quorvel

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = ["synop-15015.bufr4", "temp-16113.bufr4", "mhs-rjtd-compressed.bufr"]


def show(path: str, definitions: str | None, limit: int) -> int:
    """Prints every message of one file; returns the number of messages."""
    count = 0
    for message in quorvel.read(path, definitions=definitions):
        count += 1
        header = message.header
        subsets = message.records
        print(
            f"\n{Path(path).name}, message {message.index + 1} at offset {message.offset}: "
            f"centre {header.originating_centre}/{header.originating_subcentre}, "
            f"data category {header.data_category}.{header.international_data_subcategory}, "
            f"master tables v{header.master_tables_version_number}, {header.typical_time}, "
            f"{len(subsets)} subset(s){', compressed' if header.compressed_data else ''}"
        )
        present = [r for r in subsets[0] if r.value is not None]
        print(
            f"  subset 1: {len(subsets[0])} values, {len(subsets[0]) - len(present)} missing; "
            f"the first {min(limit, len(present))} present:"
        )
        for record in present[:limit]:
            if isinstance(record.value, float):
                value = f"{record.value:g}"
            else:  # CCITT IA5 text, padded with spaces or NULs to its field width
                value = repr(str(record.value).rstrip(" \0"))
            # Units of code, flag and text fields say how the value is coded, not what it is.
            plain = "TABLE" in record.unit or record.unit in ("Numeric", "CCITT IA5")
            unit = "" if plain else record.unit
            meaning = f"  = {record.meaning}" if record.meaning else ""
            text = f"{value} {unit}".rstrip()
            print(f"    {record.descriptor:06}  {record.name[:48]:<48}  {text}{meaning}")
        if len(subsets) > 1:
            print(f"  ... and {len(subsets) - 1} more subsets")
    return count


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", metavar="FILE",
                        default=[str(REPO / "examples" / name) for name in EXAMPLES])
    parser.add_argument("--definitions", metavar="DIR", help="an ecCodes definitions root")
    parser.add_argument("--limit", type=int, default=25, help="values to print per message")
    args = parser.parse_args(argv)
    print(f"quorvel {quorvel.__version__} on Python {sys.version.split()[0]}")
    messages = sum(show(path, args.definitions, args.limit) for path in args.files)
    print(f"\n{messages} message(s) decoded from {len(args.files)} file(s)")
    return 0 if messages else 1


if __name__ == "__main__":
    sys.exit(main())
