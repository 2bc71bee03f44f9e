"""Time table loading against merely reading the same files' bytes.

decode_values loads its tables on every call, so loading sits on the hot path. This prints, for
the newest ecCodes master table version (with its codetables), the best time of
TableSet.from_eccodes and of TableSet.from_definitions, the best time to read every file they
read (element.table, sequence.def and each codetables/*.table) into bytes, and their ratio; then
the best time to build the same version from the tables bundled with the package (the file read
once per process, as a read does), and of the newest bundled version (WMO's release).

    PYTHONPATH=build/python python3 benchmarks/bench_tables.py [definitions_root] [repeats]
"""

import os
import pathlib
import sys
import time

from quorvel import _tables
from quorvel._quorvel import TableSet, parse_bytes

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from bufr_builder import build_message  # noqa: E402


def best_of(repeats: int, function) -> float:
    """The best time of `function`, its result freed outside the timing: a load is timed, not
    the teardown of the table set it made."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main() -> None:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/eccodes/definitions")
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    master_root = root / "bufr" / "tables" / "0" / "wmo"
    version = max(int(p.name) for p in master_root.iterdir() if p.name.isdigit() and p.is_dir())
    directory = master_root / str(version)
    files = [directory / "element.table", directory / "sequence.def"]
    files += sorted((directory / "codetables").glob("*.table"))
    size = sum(f.stat().st_size for f in files)
    message = parse_bytes(build_message([1001], master_version=version))

    names = [str(f) for f in files]

    # The plainest read Python offers: one open, one read of the whole size, one close.
    def read_bytes() -> None:
        for name in names:
            fd = os.open(name, os.O_RDONLY)
            try:
                os.read(fd, os.fstat(fd).st_size + 1)
            finally:
                os.close(fd)

    read = best_of(repeats, read_bytes)
    from_eccodes = best_of(repeats, lambda: TableSet.from_eccodes(str(directory)))
    from_definitions = best_of(repeats, lambda: TableSet.from_definitions(str(root), message))
    tables = TableSet.from_eccodes(str(directory))
    print(f"master version {version}: {len(files)} files, {size / 1e6:.2f} MB, {tables!r}")
    print(f"read bytes        {read * 1e3:8.2f} ms")
    print(f"from_eccodes      {from_eccodes * 1e3:8.2f} ms   {from_eccodes / read:5.2f} x read")
    print(f"from_definitions  {from_definitions * 1e3:8.2f} ms   {from_definitions / read:5.2f} x read")

    bundle = _tables._bundle()
    if bundle is None:
        print(f"no bundled tables at {_tables.BUNDLED_TABLES}")
        return
    start = time.perf_counter()
    _tables._Bundle(_tables.BUNDLED_TABLES)
    opened = time.perf_counter() - start
    size = os.path.getsize(_tables.BUNDLED_TABLES)
    print(f"bundled tables: {size / 1e6:.2f} MB, opened once per process in {opened * 1e3:.2f} ms")
    for label, number in ((f"version {version}", bundle._master.get(version)),
                          (f"version {max(bundle._master)}", bundle._master[max(bundle._master)])):
        if number is None:
            continue
        best = best_of(repeats, lambda n=number: TableSet.from_bundle(bundle._data, [n]))
        loaded = TableSet.from_bundle(bundle._data, [number])
        print(f"from_bundle {label:<12} {best * 1e3:6.2f} ms   {from_eccodes / best:5.1f} x "
              f"faster than from_eccodes   {loaded!r}")


if __name__ == "__main__":
    main()
