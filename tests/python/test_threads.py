"""Decoding with the GIL released: threads share table sets and get what a lone decode gets, and
an input being decoded stays exported, so that another thread cannot resize it meanwhile."""

import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorvel
from conftest import CORPUS, require

SATELLITE = CORPUS / "derived-ed4" / "ias1_240.bufr"
FILES = [SATELLITE, CORPUS / "derived-ed4" / "magics-synop.bufr",
         CORPUS / "IUSK73_AMMC_040000.bufr", CORPUS / "derived-ed4" / "temp_10.bufr",
         CORPUS / "derived-ed4" / "cmwi_87.bufr"]


@pytest.fixture(scope="module")
def cache() -> quorvel.TableCache:
    return quorvel.TableCache()


def _values(decoded: list[quorvel.DecodedValue]) -> list[tuple[int, object]]:
    return [(value.descriptor, value.data) for value in decoded]


def test_a_bytearray_cannot_be_resized_while_it_is_decoded():
    source = require(SATELLITE, "the satellite file").read_bytes() * 3
    cache = quorvel.TableCache()
    expected = quorvel.read_table(source, tables=cache)
    data = bytearray(source)
    outcomes: list[bool] = []  # per attempt after the decode began: whether the array grew
    begun, returned = threading.Event(), threading.Event()

    def resize() -> None:
        begun.wait()
        while not returned.is_set():
            try:
                data.extend(b"\0")
            except BufferError:
                outcomes.append(False)
            else:
                outcomes.append(True)

    choose = cache.for_message

    def for_message(message: quorvel.BufrMessage) -> quorvel.TableSet:
        # The decoder asks for tables once it has taken the buffer, before the first decode;
        # it goes on only when the other thread has tried to resize a few times.
        begun.set()
        while len(outcomes) < 50:
            time.sleep(0.001)
        return choose(message)

    cache.for_message = for_message  # type: ignore[method-assign]
    resizer = threading.Thread(target=resize)
    resizer.start()
    try:
        got = quorvel.read_table(data, tables=cache)
    finally:
        begun.set()
        returned.set()
        resizer.join()
    pattern = "".join("g" if grew else "r" for grew in outcomes)
    # Refused while the decode runs, whether it waits for tables or decodes with the GIL
    # released; growing again only once it has returned and let the buffer go.
    assert re.fullmatch(r"r{50,}g*", pattern), pattern[:100]
    assert got.equals(expected)
    data.extend(b"\0")


def test_threads_sharing_tables_get_what_one_thread_gets(cache):
    paths = [require(path, "the corpus file") for path in FILES]
    contents = [path.read_bytes() for path in paths]
    expected = [quorvel.read_table(data, tables=cache) for data in contents]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            got = list(pool.map(lambda data: quorvel.read_table(data, tables=cache), contents))
            assert [table.equals(other) for table, other in zip(got, expected)] == [True] * len(
                paths)


def test_threads_sharing_one_table_set_decode_messages_alike(cache):
    path = require(CORPUS / "derived-ed4" / "magics-synop.bufr", "the SYNOP file")
    messages = [message.data for message in quorvel.read(path, decode=False)][:400]
    tables = cache.for_message(quorvel.parse_bytes(messages[0]))
    expected = [_values(quorvel.decode_values_with_tables(data, tables)) for data in messages]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda data: _values(quorvel.decode_values_with_tables(data, tables)),
                            messages))
    assert got == expected


def test_threads_sharing_a_new_cache_load_its_table_set_once(definitions_root):
    path = require(CORPUS / "derived-ed4" / "magics-synop.bufr", "the SYNOP file")
    with quorvel.read(path, decode=False) as reader:
        message = next(reader).bufr
    # Table files, whose loading takes long enough for the other threads to ask meanwhile.
    cache = quorvel.TableCache(definitions=definitions_root)
    start = threading.Barrier(4)

    def tables(_: int) -> quorvel.TableSet:
        start.wait()
        return cache.for_message(message)

    with ThreadPoolExecutor(max_workers=4) as pool:
        found = list(pool.map(tables, range(4)))
    assert all(tables is found[0] for tables in found)
