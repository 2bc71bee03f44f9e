"""Runs quorvel.validate over the corpus and prints a summary of the findings by rule.

Usage: PYTHONPATH=src python3 tools/validate_corpus.py [DIR] [--definitions ROOT]

DIR defaults to ../shared/corpus (derived-ed4 included). For each rule: its level, how many
findings and how many files hold one, and the first one found (file, message, subset, key,
text). A real file that breaks a rule is a finding to look at, not a reason to soften the rule.
"""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from pathlib import Path

import quorvel

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", type=Path, default=CORPUS)
    parser.add_argument("--definitions", default="/usr/share/eccodes/definitions")
    args = parser.parse_args()
    files = sorted(p for p in args.corpus.rglob("*")
                   if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})
    if not files:
        print(f"no files under {args.corpus}", file=sys.stderr)
        return 1
    cache = quorvel.TableCache(definitions=args.definitions, eager=True)
    counts: Counter[tuple[str, str]] = Counter()
    holders: dict[tuple[str, str], set[Path]] = {}
    examples: dict[tuple[str, str], str] = {}
    messages = 0
    for path in files:
        messages += len(quorvel._quorvel._scan_ends(path.read_bytes()))
        for f in quorvel.validate(path, tables=cache):
            rule = (f.level, f.rule)
            counts[rule] += 1
            holders.setdefault(rule, set()).add(path)
            examples.setdefault(rule, f"{path.relative_to(args.corpus)}:{f.message}:{f.subset}: "
                                      f"{f.key}: {f.text}")
    print(f"{len(files)} files, {messages} messages, {sum(counts.values())} findings")
    print(f"{'level':8} {'rule':22} {'findings':>9} {'files':>6}  first found")
    for (level, rule), count in sorted(counts.items(), key=lambda item: (item[0][0], -item[1])):
        print(f"{level:8} {rule:22} {count:9} {len(holders[(level, rule)]):6}  "
              f"{examples[(level, rule)]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
