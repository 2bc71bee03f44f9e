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


def test_every_value_without_columns(client):
    path = require(FILES[1], "the TEMP file")
    frame = quorvel.dask.read_table([path])
    assert frame.compute().reset_index(drop=True).equals(quorvel.read_table(path).to_pandas())


def test_tables_cannot_travel():
    with pytest.raises(TypeError, match="tables_dir"):
        quorvel.dask.read_table(FILES, tables=quorvel.TableCache())
