"""Counts what writing the corpus back gives: how many uncompressed messages come back octet for
octet, and how many compressed ones shrink (re-encoded with the narrowest increments).

Usage: python tools/rewrite_counts.py [FOLDER...]   (default: the shared corpus/, with its
derived-ed4/, and corpus-edition3/ beside the checkout)

Each message is read, written back with Message.write() and decoded again; a rewrite that
decodes to other values is counted as a mismatch (there should be none).
"""

from __future__ import annotations

import sys
from collections import Counter
from pathlib import Path

import quorvel

SHARED = Path(__file__).resolve().parents[1].parent / "shared"
SKIP = {"MANIFEST.tsv", "SOURCES.md"}


def facts(message: quorvel.Message) -> list[tuple[object, ...]]:
    return [(v.descriptor, v.raw, v.raw_value, v.raw_text) for v in message.values]


def outcome(message: quorvel.Message) -> tuple[str, int]:
    """What the rewrite of one message gives, and the octets it saves."""
    original = bytes(message.data)
    try:
        rewritten = message.write()
    except quorvel.MessageError:
        return "refused", 0
    [again] = quorvel.read(rewritten)
    if facts(again) != facts(message):
        return "mismatch", 0
    if rewritten == original:
        return "identical", 0
    if len(rewritten) < len(original):
        return "shorter", len(original) - len(rewritten)
    if len(rewritten) > len(original):
        return "longer", 0
    return "same length, other octets", 0


def main(folders: list[Path]) -> int:
    counts = {True: Counter(), False: Counter()}
    saved = 0
    for folder in folders:
        for path in sorted(p for p in folder.rglob("*") if p.is_file() and p.name not in SKIP):
            for message in quorvel.read(path, errors="skip"):
                kind, octets = outcome(message)
                counts[message.bufr.compressed_data][kind] += 1
                saved += octets
    for compressed, label in ((False, "uncompressed"), (True, "compressed")):
        total = sum(counts[compressed].values())
        parts = ", ".join(f"{kind} {n}" for kind, n in sorted(counts[compressed].items()))
        print(f"{label}: {total} messages: {parts}")
    print(f"octets saved by the compressed messages that shrink: {saved}")
    return 1 if counts[True]["mismatch"] or counts[False]["mismatch"] else 0


if __name__ == "__main__":
    given = [Path(arg) for arg in sys.argv[1:]]
    sys.exit(main(given or [SHARED / "corpus", SHARED / "corpus-edition3"]))
