"""read_table's selected rows against pdbufr's generic reader, on real messages.

pdbufr reads through ecCodes; for each column set both sides must give the same rows, in the
same order, with the same values (numbers to ecCodes' rounding: it multiplies by powers of ten
where we divide).
"""

import os

import pytest

os.environ.setdefault("ECCODES_DEFINITION_PATH", "/usr/share/eccodes/definitions")
pdbufr = pytest.importorskip("pdbufr")
np = pytest.importorskip("numpy")

import quorvel  # noqa: E402

from conftest import CORPUS, require  # noqa: E402

DERIVED = CORPUS / "derived-ed4"

CASES = [
    pytest.param(DERIVED / "magics-synop.bufr",
                 ["WMO_station_id", "latitude", "longitude", "data_datetime",
                  "airTemperatureAt2M"], None, id="synop-station-position-time-temperature"),
    pytest.param(DERIVED / "magics-synop.bufr",
                 ["WMO_station_id", "airTemperatureAt2M"],
                 {"blockNumber": 40, "airTemperatureAt2M": slice(290, 300)},
                 id="synop-filtered-block-and-range"),
    pytest.param(CORPUS / "IUSK73_AMMC_040000.bufr",
                 ["pressure", "airTemperature", "windDirection", "windSpeed"], None,
                 id="temp-levels"),
    pytest.param(DERIVED / "temp_10.bufr",
                 ["WMO_station_id", "pressure", "airTemperature", "windSpeed"], None,
                 id="temp-stations-levels"),
    pytest.param(DERIVED / "atms_201.bufr",
                 ["latitude", "longitude", "channelNumber", "brightnessTemperature"], None,
                 id="satellite-channels"),
    pytest.param(DERIVED / "atms_201.bufr",
                 ["latitude", "longitude", "brightnessTemperature"],
                 {"channelNumber": [1, 2]}, id="satellite-filtered-channels"),
    pytest.param(DERIVED / "amda_144.bufr",
                 ["latitude", "longitude", "windDirection", "windSpeed"], None,
                 id="aircraft-position-wind"),
]


def same(ours, theirs) -> bool:
    if ours.dtype.kind in "fiu" and theirs.dtype.kind in "fiu":
        return np.allclose(ours.to_numpy(float), theirs.to_numpy(float), rtol=1e-9,
                           equal_nan=True)
    return bool(((ours == theirs) | (ours.isna() & theirs.isna())).all())


@pytest.mark.parametrize(("path", "columns", "filters"), CASES)
def test_rows_and_values_match_pdbufr(path, columns, filters):
    require(path, "the corpus file")
    theirs = pdbufr.read_bufr(str(path), columns=columns, filters=filters or {})
    ours = quorvel.read_dataframe(path, columns=columns, filters=filters)
    assert list(ours.columns) == columns
    assert len(ours) == len(theirs) > 0
    theirs = theirs.reset_index(drop=True)
    for column in columns:
        assert same(ours[column], theirs[column]), column
