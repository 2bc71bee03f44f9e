"""Decoding speed and memory of quorvel next to ecCodes and pybufrkit, on the same messages.

Usage: python3 benchmarks/bench_decode.py [--repeat N] [--inputs corpus,ias1,synop]
                                          [--decoders ...] [--chart PATH] [--markdown PATH]

Every (input, decoder) pair runs in a fresh worker process, so each peak resident memory is
that decoder's own. A worker decodes every message of its input once as a warm-up, then
--repeat more times, and reports the best run. What each decoder does per message:

  quorvel-tables       decode_values_with_tables(message, tables); the TableSet for each
                       (master table, version, centre, sub-centre, local version) is loaded
                       once, before timing.
  quorvel-definitions  decode_values_with_definitions(message, root): tables loaded per call.
  quorvel-table        quorvel.read_table over the input's messages joined into one buffer,
                       with one TableCache (each table set loaded once, in the warm-up): one
                       pyarrow.Table, one row per value, filled by the decoder.
  eccodes              codes_new_from_message, unpack=1, then the whole data section read out
                       as Python objects: numericValues (every value of every subset, in walk
                       order, as floats) and stringValues (every text), then codes_release.
                       This is the cheapest complete extraction ecCodes offers as objects.
  eccodes-arrays       the same, with numericValues as a NumPy array (no tolist) and
                       stringValues as ecCodes returns it: ecCodes' own array output, the fair
                       peer of quorvel-table.
  pybufrkit            Decoder().process(message), then every decoded value of every subset
                       visited once.
  floor                as many objects created in one list, and collected, as
                       quorvel-tables returns values: array('d', bytes(8 * n)).tolist(),
                       n float objects (24 bytes, the smallest kind of real object) made by
                       a loop in C, so it is the cost of allocating, initialising and
                       freeing n minimal objects plus their list, with no interpreter
                       dispatch per object. A decoder handing out n Python objects cannot
                       go below it. (A comprehension of object(), or
                       list(map(object.__new__, ...)), was measured 3x slower than this:
                       it is a loose floor, not the floor.)
  table-write-floor    the octets of the table quorvel-table returns, written once with
                       memset (numpy fill) into buffers of the same sizes, allocated once
                       and reused: what putting the table in memory costs with plain
                       stores, which the core alone never does. quorvel-table streams the
                       rows of large satellite messages past the cache, which writes
                       them faster than this (no line is read before it is overwritten).
  core                 the C++ core alone (no Python objects), if the quorvel_core_bench
                       binary was built (cmake -DQUORVEL_BENCH=ON).

pybufrkit is slow (pure Python), so on the corpus it decodes a sample: every
--pybufrkit-stride-th message (default 10); its values/s is that sample's. Every worker is
also bounded by --timeout.

"values" is each decoder's own count of the values it handed out; values/s divides it by the
best run's seconds. A message a decoder fails on is counted and skipped.
"""

import argparse
import array
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CORPUS = REPO.parent / "shared" / "corpus"
DEFINITIONS = "/usr/share/eccodes/definitions"
INPUTS = {
    "corpus": "every message of every corpus file",
    "ias1": "derived-ed4/ias1_240.bufr (1.4 MB compressed satellite message)",
    "synop": "derived-ed4/magics-synop.bufr (multi-message SYNOP file)",
}
DECODERS = ["quorvel-tables", "quorvel-table", "quorvel-definitions", "eccodes", "eccodes-arrays",
            "pybufrkit", "floor", "table-write-floor", "core"]


def split_messages(data: bytes) -> list[bytes]:
    """Messages by their "BUFR" marker and declared length, junk between them skipped."""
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


def input_files(name: str) -> list[Path]:
    if name == "corpus":
        skip = {"MANIFEST.tsv", "SOURCES.md"}
        return sorted(p for p in CORPUS.rglob("*") if p.is_file() and p.name not in skip)
    return [CORPUS / "derived-ed4" / {"ias1": "ias1_240.bufr", "synop": "magics-synop.bufr"}[name]]


def load_messages(name: str) -> list[bytes]:
    return [m for path in input_files(name) for m in split_messages(path.read_bytes())]


# ---------------------------------------------------------------- workers


def quorvel_plan(messages):
    """Each message with the TableSet of its tables, loaded once per set of table numbers."""
    import quorvel

    cache, plan = {}, []
    for data in messages:
        try:
            message = quorvel.parse_bytes(data)
            key = (message.master_table_number, message.master_tables_version_number,
                   message.originating_centre, message.originating_subcentre,
                   message.local_tables_version_number)
            if key not in cache:
                cache[key] = quorvel.TableSet.from_definitions(DEFINITIONS, message)
            plan.append((data, cache[key]))
        except ValueError:
            plan.append((data, None))
    return plan


def prepare_quorvel_tables(messages):
    import quorvel

    plan = quorvel_plan(messages)
    decode = quorvel.decode_values_with_tables

    def run():
        values = failures = 0
        for data, tables in plan:
            try:
                values += len(decode(data, tables))
            except (ValueError, TypeError):
                failures += 1
        return values, failures

    return run


def prepare_quorvel_table(messages):
    import quorvel

    data = b"".join(messages)
    cache = quorvel.TableCache(definitions=DEFINITIONS)

    def run():
        skipped = []
        table = quorvel.read_table(data, tables=cache, errors="skip", skipped=skipped)
        return table.num_rows, len(skipped)

    return run


def prepare_quorvel_definitions(messages):
    import quorvel

    decode = quorvel.decode_values_with_definitions

    def run():
        values = failures = 0
        for data in messages:
            try:
                values += len(decode(data, DEFINITIONS))
            except ValueError:
                failures += 1
        return values, failures

    return run


def prepare_eccodes(messages):
    os.environ.setdefault("ECCODES_DEFINITION_PATH", DEFINITIONS)
    import eccodes as ec

    def run():
        values = failures = 0
        for data in messages:
            handle = None
            try:
                handle = ec.codes_new_from_message(data)
                ec.codes_set(handle, "unpack", 1)
                numeric = ec.codes_get_array(handle, "numericValues").tolist()
                try:
                    texts = ec.codes_get_string_array(handle, "stringValues")
                except ec.KeyValueNotFoundError:
                    texts = []
                values += len(numeric) + len(texts)
            except Exception:  # a peer failing on a message is counted, not fatal
                failures += 1
            finally:
                if handle is not None:
                    ec.codes_release(handle)
        return values, failures

    return run


def prepare_eccodes_arrays(messages):
    os.environ.setdefault("ECCODES_DEFINITION_PATH", DEFINITIONS)
    import eccodes as ec

    def run():
        values = failures = 0
        for data in messages:
            handle = None
            try:
                handle = ec.codes_new_from_message(data)
                ec.codes_set(handle, "unpack", 1)
                numeric = ec.codes_get_array(handle, "numericValues")
                try:
                    texts = ec.codes_get_array(handle, "stringValues")
                except ec.KeyValueNotFoundError:
                    texts = []
                values += len(numeric) + len(texts)
            except Exception:  # a peer failing on a message is counted, not fatal
                failures += 1
            finally:
                if handle is not None:
                    ec.codes_release(handle)
        return values, failures

    return run


def prepare_pybufrkit(messages):
    from pybufrkit.decoder import Decoder

    decoder = Decoder()

    def run():
        values = failures = 0
        for data in messages:
            try:
                decoded = decoder.process(data)
                for subset in decoded.template_data.value.decoded_values_all_subsets:
                    for _ in subset:
                        values += 1
            except Exception:  # a peer failing on a message is counted, not fatal
                failures += 1
        return values, failures

    return run


def prepare_floor(messages):
    count, _ = prepare_quorvel_tables(messages)()

    def run():
        chunk = array.array("d", bytes(8 * count)).tolist()
        del chunk
        return count, 0

    return run


def prepare_table_write_floor(messages):
    import numpy as np

    import quorvel

    cache = quorvel.TableCache(definitions=DEFINITIONS)
    table = quorvel.read_table(b"".join(messages), tables=cache, errors="skip")
    # A dictionary column's rows are its indices: the dictionary is shared by its chunks.
    buffers = [np.empty(buffer.size, dtype=np.uint8)
               for column in table.columns for chunk in column.chunks
               for buffer in (chunk.indices if hasattr(chunk, "indices") else chunk).buffers()
               if buffer is not None]
    rows = table.num_rows
    del table

    def run():
        for buffer in buffers:
            buffer.fill(1)
        return rows, 0

    return run


def run_worker(decoder: str, input_name: str, repeat: int, stride: int = 1) -> dict:
    messages = load_messages(input_name)[::stride]
    prepare = {
        "quorvel-tables": prepare_quorvel_tables,
        "quorvel-table": prepare_quorvel_table,
        "quorvel-definitions": prepare_quorvel_definitions,
        "eccodes": prepare_eccodes,
        "eccodes-arrays": prepare_eccodes_arrays,
        "pybufrkit": prepare_pybufrkit,
        "floor": prepare_floor,
        "table-write-floor": prepare_table_write_floor,
    }[decoder]
    run = prepare(messages)
    values, failures = run()  # warm-up
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        values, failures = run()
        times.append(time.perf_counter() - start)
    return {
        "values": values,
        "messages": len(messages),
        "failures": failures,
        "seconds": min(times),
        "median_seconds": statistics.median(times),
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
    }


def resident_kb(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def result_size(lists, seen) -> int:
    """The lists, their DecodedValue objects and the distinct str objects these refer to."""
    size = 0
    for values in lists:
        size += sys.getsizeof(values)
        for value in values:
            size += sys.getsizeof(value)
            for text in (value.name, value.raw_text, value.raw_meaning):
                if text is not None and id(text) not in seen:
                    seen.add(id(text))
                    size += sys.getsizeof(text)
    return size


def run_memory(input_name: str, whole: bool) -> dict:
    """Peak memory of decoding next to what the decoded values occupy.

    One decode of the input's largest message, or (`whole`) every message decoded with all the
    results kept. The peak is the rise of the resident set's high-water mark (reset just before
    decoding) over the resident set before it, with the tables loaded and the messages in
    memory; the result is counted by result_size. The kind objects that values share are not
    reachable from Python and are left out of the result (one per element and set of flags).
    """
    import gc

    import quorvel

    messages = load_messages(input_name)
    if not whole:
        messages = [max(messages, key=len)]
    plan = quorvel_plan(messages)
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")  # resets VmHWM to the current VmRSS
    before = resident_kb("VmRSS")
    kept = []
    for data, tables in plan:
        try:
            kept.append(quorvel.decode_values_with_tables(data, tables))
        except (ValueError, TypeError):
            pass
    peak = resident_kb("VmHWM")
    result = result_size(kept, set())
    return {"messages": len(kept), "values": sum(map(len, kept)), "result_mb": result / 2**20,
            "peak_mb": (peak - before) / 1024, "ratio": (peak - before) * 1024 / result}


def run_table_memory(input_name: str, whole: bool) -> dict:
    """Peak memory of read_table next to the table it returns, measured as run_memory does;
    the table is counted by pyarrow (Table.nbytes: its buffers, dictionaries included).
    pyarrow's own set-up on its first import of a table (some 50 MB: its allocator's arenas and
    thread pools) is paid once per process, not per table, so an empty table is read first."""
    import gc

    import quorvel

    messages = load_messages(input_name)
    if not whole:
        messages = [max(messages, key=len)]
    data = b"".join(messages)
    cache = quorvel.TableCache(definitions=DEFINITIONS)
    # Loads the tables without reading a table first: memory that one held would be reused.
    for message in quorvel.parse_all_bytes(data):
        try:
            cache.for_message(message)
        except ValueError:
            pass
    quorvel.read_table(b"", tables=cache)
    gc.collect()
    Path("/proc/self/clear_refs").write_text("5")
    before = resident_kb("VmRSS")
    table = quorvel.read_table(data, tables=cache, errors="skip")
    peak = resident_kb("VmHWM")
    result = table.nbytes
    return {"messages": len(messages), "values": table.num_rows, "result_mb": result / 2**20,
            "peak_mb": (peak - before) / 1024, "ratio": (peak - before) * 1024 / result}


def run_core(input_name: str, repeat: int) -> dict | None:
    binary = REPO / "build" / "bench" / "quorvel_core_bench"
    if not binary.exists():
        return None
    files = [str(p) for p in input_files(input_name)]
    proc = subprocess.run([str(binary), DEFINITIONS, str(repeat), *files],
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip()[-300:]}
    return json.loads(proc.stdout)


# ---------------------------------------------------------------- report


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", nargs=2, metavar=("DECODER", "INPUT"), help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--inputs", default=",".join(INPUTS))
    parser.add_argument("--decoders", default=",".join(DECODERS))
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per worker")
    parser.add_argument("--pybufrkit-stride", type=int, default=10,
                        help="pybufrkit decodes every N-th corpus message")
    parser.add_argument("--chart", help="write a PNG chart of values per second here")
    parser.add_argument("--markdown", help="write the result table as Markdown here")
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the peak memory of one decode next to its result")
    args = parser.parse_args(argv)

    if args.worker and args.worker[0] in ("memory", "memory-whole"):
        print(json.dumps(run_memory(args.worker[1], whole=args.worker[0] == "memory-whole")))
        return 0
    if args.worker and args.worker[0] in ("table-memory", "table-memory-whole"):
        whole = args.worker[0] == "table-memory-whole"
        print(json.dumps(run_table_memory(args.worker[1], whole=whole)))
        return 0
    if args.worker:
        stride = args.pybufrkit_stride if args.worker == ["pybufrkit", "corpus"] else 1
        print(json.dumps(run_worker(args.worker[0], args.worker[1], args.repeat, stride)))
        return 0

    results: dict[str, dict[str, dict]] = {}
    for input_name in args.inputs.split(","):
        results[input_name] = {}
        for decoder in args.decoders.split(","):
            repeat = 1 if decoder == "pybufrkit" else args.repeat
            if decoder == "core":
                outcome = run_core(input_name, max(repeat, 5))
                if outcome is None:
                    continue
            else:
                try:
                    proc = subprocess.run(
                        [sys.executable, __file__, "--worker", decoder, input_name,
                         "--repeat", str(repeat),
                         "--pybufrkit-stride", str(args.pybufrkit_stride)],
                        capture_output=True, text=True, timeout=args.timeout, check=False)
                    outcome = (json.loads(proc.stdout) if proc.returncode == 0
                               else {"error": proc.stderr.strip()[-300:]})
                except subprocess.TimeoutExpired:
                    outcome = {"error": f"timed out after {args.timeout:.0f} s"}
            results[input_name][decoder] = outcome
            print(f"  {input_name:<7} {decoder:<20} {summary(outcome)}", file=sys.stderr, flush=True)

    memory = {}
    if not args.no_memory:
        for input_name in results:
            for kind, label in (("memory", "largest message"), ("memory-whole", "every message"),
                                ("table-memory", "read_table, largest message"),
                                ("table-memory-whole", "read_table, every message")):
                proc = subprocess.run([sys.executable, __file__, "--worker", kind, input_name],
                                      capture_output=True, text=True, check=False)
                memory[(input_name, label)] = (json.loads(proc.stdout) if proc.returncode == 0
                                               else {"error": proc.stderr.strip()[-300:]})

    table = "\n\n".join(part for part in (render(results), render_memory(memory),
                                           render_targets(results, memory)) if part)
    print(table)
    if args.markdown:
        Path(args.markdown).write_text(table + "\n", encoding="utf-8")
    if args.chart:
        draw(results, args.chart)
    return 0


def rate(outcome: dict, key: str) -> float | None:
    if "error" in outcome or not outcome.get("seconds"):
        return None
    return outcome[key] / outcome["seconds"]


def summary(outcome: dict) -> str:
    if "error" in outcome:
        return "error: " + outcome["error"].splitlines()[-1] if outcome["error"] else "error"
    return f"{outcome['values']} values in {outcome['seconds']:.3f} s"


def render(results) -> str:
    lines = [
        "| input | decoder | values/s | messages/s | peak RSS (MB) | failures | quorvel-tables speed-up |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for input_name, by_decoder in results.items():
        ours = rate(by_decoder.get("quorvel-tables", {"error": ""}), "values")
        for decoder, outcome in by_decoder.items():
            values = rate(outcome, "values")
            if values is None:
                lines.append(f"| {input_name} | {decoder} | {summary(outcome)} | | | | |")
                continue
            messages = rate(outcome, "messages") if "messages" in outcome else None
            ratio = f"{ours / values:.1f}x" if ours and decoder != "quorvel-tables" else ""
            lines.append(
                f"| {input_name} | {decoder} | {values:,.0f} | "
                f"{'' if messages is None else f'{messages:,.0f}'} | "
                f"{outcome.get('peak_rss_mb', 0):,.0f} | {outcome.get('failures', 0)} | {ratio} |")
    return "\n".join(lines)


def render_memory(memory) -> str:
    if not memory:
        return ""
    lines = [
        "| input | decoded | values | result (MB) | decode peak (MB) | peak / result |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for (input_name, label), m in memory.items():
        if "error" in m:
            lines.append(f"| {input_name} | {label} | error: "
                         f"{m['error'].splitlines()[-1] if m['error'] else ''} | | | |")
            continue
        lines.append(f"| {input_name} | {label} | {m['values']:,} | {m['result_mb']:.1f} | "
                     f"{m['peak_mb']:.1f} | {m['ratio']:.2f} |")
    return "\n".join(lines)


def render_targets(results, memory) -> str:
    """Medians over the inputs of the figures the decoder is judged by."""

    def ratios(decoder: str, invert: bool = False) -> list[float]:
        out = []
        for by_decoder in results.values():
            ours = rate(by_decoder.get("quorvel-tables", {"error": ""}), "values")
            theirs = rate(by_decoder.get(decoder, {"error": ""}), "values")
            if ours and theirs:
                out.append(theirs / ours if invert else ours / theirs)
        return out

    def table_ratios(decoder: str, invert: bool = False) -> list[float]:
        out = []
        for by_decoder in results.values():
            ours = rate(by_decoder.get("quorvel-table", {"error": ""}), "values")
            theirs = rate(by_decoder.get(decoder, {"error": ""}), "values")
            if ours and theirs:
                out.append(theirs / ours if invert else ours / theirs)
        return out

    rows = []
    for label, values in (("quorvel-tables / eccodes (values/s)", ratios("eccodes")),
                          ("quorvel-tables / pybufrkit (values/s)", ratios("pybufrkit")),
                          ("floor / quorvel-tables (time per value)", ratios("floor", invert=True)),
                          ("quorvel-table / eccodes-arrays (values/s; target >= 50)",
                           table_ratios("eccodes-arrays")),
                          ("quorvel-table / pybufrkit (values/s; target >= 300)",
                           table_ratios("pybufrkit")),
                          ("quorvel-table / core (time per value; target <= 1.5)",
                           table_ratios("core", invert=True))):
        if values:
            rows.append(f"| {label} | {statistics.median(values):.2f} | "
                        f"{', '.join(f'{v:.2f}' for v in values)} |")
    floors = []
    core_against_pybufrkit = []
    for by_decoder in results.values():
        core = rate(by_decoder.get("core", {"error": ""}), "values")
        written = rate(by_decoder.get("table-write-floor", {"error": ""}), "values")
        theirs = rate(by_decoder.get("pybufrkit", {"error": ""}), "values")
        if core and written:
            floors.append(1 + core / written)
        if core and theirs:
            core_against_pybufrkit.append(core / theirs)
    for label, values in (
            ("(core + table-write-floor) / core: the core, then the table written once by memset",
             floors),
            ("core / pybufrkit (values/s): the core alone, which computes every value and keeps "
             "none", core_against_pybufrkit)):
        if values:
            rows.append(f"| {label} | {statistics.median(values):.2f} | "
                        f"{', '.join(f'{v:.2f}' for v in values)} |")
    for input_name, target in (("ias1", 150), ("synop", 100)):
        core = rate(results.get(input_name, {}).get("core", {"error": ""}), "values")
        if core:
            rows.append(f"| core on {input_name} (million values/s; target >= {target}) | "
                        f"{core / 1e6:.1f} | |")
    # A one-message peak of a small message is below the resident set's page granularity.
    for label, kinds in (("decode peak / result memory", ("largest message", "every message")),
                         ("read_table peak / table memory (target <= 1.2)",
                          ("read_table, largest message", "read_table, every message"))):
        peaks = [m["ratio"] for (_, kind), m in memory.items()
                 if kind in kinds and m.get("result_mb", 0) >= 1]
        if peaks:
            rows.append(f"| {label} | {statistics.median(peaks):.2f} | "
                        f"{', '.join(f'{v:.2f}' for v in peaks)} |")
    if not rows:
        return ""
    return "\n".join(["| figure | median | per input |", "|---|---:|---|", *rows])


def draw(results, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    decoders = [d for d in DECODERS if any(d in r for r in results.values())]
    fig, axes = plt.subplots(1, len(results), figsize=(4.2 * len(results), 3.6), squeeze=False)
    for axis, (input_name, by_decoder) in zip(axes[0], results.items()):
        names = [d for d in decoders if d in by_decoder and rate(by_decoder[d], "values")]
        rates = [rate(by_decoder[d], "values") for d in names]
        axis.barh(names, rates, color=["#2b6cb0" if n.startswith("quorvel") else "#a0aec0" for n in names])
        axis.set_xscale("log")
        axis.set_title(input_name)
        axis.set_xlabel("values per second (log)")
        axis.invert_yaxis()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    sys.exit(main())
