"""quorvel.dask on a real local cluster of two worker processes."""

import pytest

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import pyarrow as pa  # noqa: E402

import quorvel  # noqa: E402
import quorvel.dask  # noqa: E402
from conftest import CORPUS, require  # noqa: E402

FILES = [CORPUS / "derived-ed4" / "magics-synop.bufr", CORPUS / "IUSK73_AMMC_040000.bufr",
         CORPUS / "derived-ed4" / "temp_10.bufr"]
COLUMNS = ["latitude", "longitude", "pressure"]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def test_partitions_per_file_match_the_in_process_table(client):
    for path in FILES:
        require(path, "the corpus file")
    frame = quorvel.dask.read_table(FILES, columns=COLUMNS, filters={"latitude": slice(0, 90)})
    assert frame.npartitions == len(FILES)
    computed = frame.compute().reset_index(drop=True)
    expected = pa.concat_tables([
        quorvel.read_table(path, columns=COLUMNS, filters={"latitude": slice(0, 90)})
        for path in FILES]).to_pandas()
    assert len(computed) > 0
    assert computed.equals(expected)
    # The work ran on the cluster of two worker processes, not in this one.
    assert len(client.scheduler_info()["workers"]) == 2


def _same_rows(computed, expected) -> bool:
    # Blocks have their own dictionaries of names, units and meanings; compare the texts.
    def plain(frame):
        frame = frame.reset_index(drop=True)
        return frame.astype({name: object for name, kind in frame.dtypes.items()
                             if kind == "category"})
    return plain(computed).equals(plain(expected))


@pytest.mark.parametrize(
    ("path", "blocksize", "block_messages", "columns"),
    [(CORPUS / "derived-ed4" / "magics-synop.bufr", 100_000, None, None),
     (CORPUS / "derived-ed4" / "magics-synop.bufr", None, 1000, COLUMNS),
     (CORPUS / "derived-ed4" / "ias1_240.bufr", 300_000, None, ["latitude", "longitude"]),
     (CORPUS / "derived-ed4" / "temp_10.bufr", 1, None, None)],
    ids=["synop-by-octets", "synop-by-messages", "satellite-columns", "temp-message-each"])
def test_partitions_per_block_match_the_in_process_table(client, path, blocksize,
                                                         block_messages, columns):
    require(path, "the corpus file")
    expected = quorvel.read_table(path, columns=columns).to_pandas()
    frame = quorvel.dask.read_table([path], columns=columns, blocksize=blocksize,
                                    block_messages=block_messages)
    found = quorvel.dask.blocks(str(path), blocksize, block_messages)
    assert frame.npartitions == len(found) > 1
    assert [block.first for block in found] == sorted({block.first for block in found})
    assert _same_rows(frame.compute(), expected)


@pytest.mark.parametrize("columns", [None, ["messageType", "SID", "T2MS"]],
                         ids=["every-value", "mnemonics"])
def test_blocks_of_a_file_that_carries_its_tables_read_them_first(client, tmp_path, columns):
    from in_file_messages import (ELEMENTS, SEQUENCES, TABLE_A, Element, mytype,
                                  table_message, tables)

    # Two blocks of tables, the second redefining 0-12-004; a partition per message.
    narrow = [e if e.code != "012004" else Element("012004", "T2MS", "K", width="9")
              for e in ELEMENTS]
    second = table_message(TABLE_A, narrow, SEQUENCES)
    path = tmp_path / "carried.bufr"
    path.write_bytes(tables() + mytype("A", [2931, 2932]) + mytype("B", [2800]) + second
                     + mytype("C", [300], temperature_width=9))
    found = quorvel.dask.blocks(str(path), None, 1)
    assert [len(block.tables) for block in found] == [0, 1, 1, 0, 1]
    expected = quorvel.read_table(path, columns=columns).to_pandas()
    frame = quorvel.dask.read_table([path], columns=columns, blocksize=None, block_messages=1)
    # Dask makes texts its string type: compare the cells, missing ones as None.
    def cells(found):
        found = found.reset_index(drop=True).astype(object)
        return found.where(found.notna(), None).values.tolist()

    assert cells(frame.compute()) == cells(expected)


def test_a_bad_message_in_a_block_is_named_by_its_place_in_the_file(tmp_path):
    synop = require(CORPUS / "derived-ed4" / "magics-synop.bufr", "the SYNOP file").read_bytes()
    cut = synop[: len(synop) - 10]
    path = tmp_path / "cut.bufr"
    path.write_bytes(cut)
    with pytest.raises(quorvel.MessageError) as whole:
        quorvel.read_table(path)
    with pytest.raises(quorvel.MessageError) as block:
        quorvel.dask.read_table([path], blocksize=100_000).compute(scheduler="sync")
    assert str(block.value) == str(whole.value)
    assert (block.value.offset, block.value.index) == (whole.value.offset, whole.value.index)


def test_every_value_without_columns(client):
    path = require(FILES[1], "the TEMP file")
    frame = quorvel.dask.read_table([path])
    assert frame.compute().reset_index(drop=True).equals(quorvel.read_table(path).to_pandas())


def test_tables_cannot_travel():
    with pytest.raises(TypeError, match="tables_dir"):
        quorvel.dask.read_table(FILES, tables=quorvel.TableCache())


def test_a_key_no_message_holds_warns_once_per_partition():
    # A table version 13 SYNOP, which carries airTemperatureAt2M (012004) instead.
    path = require(CORPUS / "derived-ed4" / "syno_4.bufr", "the corpus file")
    with pytest.warns(quorvel.AbsentKeyWarning) as caught:
        frame = quorvel.dask.read_table([path], columns=["WMO_station_id", "airTemperature"],
                                        block_messages=25)
        built = len(caught)  # Dask may compute a partition to learn the columns
        assert len(frame.compute(scheduler="sync")) == 0
    assert frame.npartitions == len(caught) - built == 2
    assert {str(w.message) for w in caught} == {
        "key 'airTemperature' occurs in no message read (25 messages), so every row lacks it "
        "and none is kept; the closest keys present are 'airTemperatureAt2M', "
        "'dewpointTemperatureAt2M'"}
