"""Files that carry their own tables (data category 11 messages): NCEP's sample, and fixtures
for what it lacks."""

from __future__ import annotations

import pytest
from conftest import TEST_DATA
from in_file_messages import (
    ELEMENTS,
    SEQUENCES,
    TABLE_A,
    Element,
    Sequence_,
    data_message,
    mytype,
    table_message,
    tables,
)
from bufr_builder import Bits

import quorvel
from quorvel._quorvel import _in_file_entries
from quorvel._select import SKIPPED_BY_HEADER

PREPBUFR = TEST_DATA / "pybufrkit" / "prepbufr.bufr"


def values_of(message: quorvel.Message) -> list[tuple[int, str | float | None]]:
    return [(r.descriptor, r.value) for subset in message.records for r in subset]


# ---------------------------------------------------------------------------------------------
# NCEP's sample


def test_sample_decodes_with_its_own_tables() -> None:
    with quorvel.read(PREPBUFR) as reader:
        messages = list(reader)
    assert [m.is_table_message for m in messages] == [True, True] + [False] * 11
    data = messages[2:]
    assert sum(m.number_of_subsets for m in data) == 141
    # pybufrkit's test: the last subset ends with T2MS, Q2MS, the four precipitation types,
    # then the padding of the subset to whole octets (102000 031001 206001 063255).
    last = messages[-1].records[-1]
    assert [(r.descriptor, r.value) for r in last[-10:]] == [
        (12004, 294.6), (13198, 0.0083), (13232, 0.0), (13233, 0.0), (13234, 0.0),
        (13235, 0.0), (31001, 3.0), (63255, 0.0), (63255, 0.0), (63255, 0.0)]
    assert last[-10].name == "TABLE B ENTRY - 2-METER TEMPERATURE"
    # The first message defines the entries; the second, without subsets, ends the block.
    assert messages[1].number_of_subsets == 0 and messages[1].in_file_tables is None
    table_a, elements, sequences = _in_file_entries(messages[0].in_file_tables)
    assert table_a == [(243, "GFSCLS1", "TABLE A ENTRY - GFSMODEL MESSAGES")]
    assert len(elements) == 35 and len(sequences) == 9
    assert (12004, "T2MS", "TABLE B ENTRY - 2-METER TEMPERATURE", "K", 1, 0, 12) in elements
    assert (360243, "GFSCLS1", "TABLE A ENTRY - GFSMODEL MESSAGES",
            [362001, 360002, 362002, 362003, 362004]) in sequences


# ---------------------------------------------------------------------------------------------
# Fixtures


def test_entries_take_precedence_and_replicate_what_follows() -> None:
    # 012004 is 16 bits with scale 2 in the WMO tables; the file's entry is 12 bits, scale 1.
    source = tables() + mytype("STN01", [2931, 2880])
    messages = list(quorvel.read(source))
    assert values_of(messages[1]) == [(1198, "STN01"), (31001, 2.0), (12004, 293.1),
                                      (12004, 288.0)]


def test_a_second_block_redefines_a_descriptor() -> None:
    wider = [e if e.code != "012004" else Element("012004", "T2MS", "K", scale="2", width="16")
             for e in ELEMENTS]
    source = (tables() + mytype("A", [2931]) + table_message(TABLE_A, wider, SEQUENCES)
              + mytype("B", [29310], temperature_width=16))
    messages = list(quorvel.read(source))
    assert values_of(messages[1])[-1] == (12004, 293.1)
    assert values_of(messages[3])[-1] == (12004, 293.1)


def test_a_table_message_updates_one_entry_of_its_block() -> None:
    update = table_message(elements=[Element("012004", "T2MS", "C", scale="0", width="8",
                                             reference="100", reference_sign="-")])
    source = (tables() + update + table_message(subsets=0)
              + mytype("X", [120], temperature_width=8))
    messages = list(quorvel.read(source))
    assert [m.is_table_message for m in messages] == [True, True, True, False]
    # The update's entry with the block's other entries.
    assert values_of(messages[3]) == [(1198, "X"), (31001, 1.0), (12004, 20.0)]


def test_a_new_block_replaces_the_previous_one() -> None:
    # A block ended by an empty table message; the next block defines only 0-12-004, so the
    # data after it cannot use the first block's 360200.
    source = (tables() + table_message(subsets=0) + table_message(elements=ELEMENTS[1:2])
              + mytype("X", [120]))
    reader = quorvel.read(source, errors="skip")
    assert [m.index for m in reader] == [0, 1, 2]
    assert [e.reason for e in reader.skipped] == [
        "descriptor 360200 is defined neither by the tables that the file carries (its data "
        "category 11 messages) nor by local tables of centre 7 sub-centre 3"]


def test_data_before_any_table_names_the_missing_descriptor() -> None:
    source = mytype("X", [120]) + tables() + mytype("Y", [121])
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read(source))
    assert info.value.offset == 0
    assert info.value.reason.startswith("descriptor 360200 needs local tables of centre 7 ")
    reader = quorvel.read(source, errors="skip")
    assert [(m.index, m.is_table_message) for m in reader] == [(1, True), (2, False)]
    assert len(reader.skipped) == 1


def test_compressed_data_under_in_file_tables() -> None:
    # Two subsets of 360200 with one temperature each, compressed: SID, factor, T2MS.
    bits = (Bits().compressed_chars(["STN01", "STN02"], 64).compressed(1, 8, [0, 0])
            .compressed(2900, 12, [31, 0], increment_width=6))
    source = tables() + data_message([360200], bits, subsets=2, compressed=True)
    message = list(quorvel.read(source))[1]
    assert [[(r.descriptor, r.value) for r in s] for s in message.records] == [
        [(1198, "STN01"), (31001, 1.0), (12004, 293.1)],
        [(1198, "STN02"), (31001, 1.0), (12004, 290.0)]]


@pytest.mark.parametrize(("entries", "reason", "yielded"), [
    pytest.param({"elements": [Element("012004", "T2MS     TEMPERATURE", "K", width="1x")]},
                 'Table B entry 012004 (T2MS): width "1x" is not a number', [0, 2], id="width"),
    pytest.param({"elements": [Element("012004", "T2MS", "K", scale="A")]},
                 'Table B entry 012004 (T2MS): scale "A" is not a number', [0, 2], id="scale"),
    # Sequences are checked once their block is complete: the message has been yielded.
    pytest.param({"sequences": [Sequence_("360250", "ODD", ["012004", "063199"])]},
                 "Table D entry 360250 (ODD): member 063199 is not defined", [0, 1, 2],
                 id="undefined"),
    pytest.param({"sequences": [Sequence_("360250", "LOOP", ["360251"]),
                                Sequence_("360251", "POOL", ["012004", "360250"])]},
                 "Table D entry 360250 (LOOP): contains itself", [0, 1, 2],
                 id="contains-itself"),
])
def test_malformed_table_messages_name_the_message_and_the_entry(
        entries: dict[str, list[Element] | list[Sequence_]], reason: str,
        yielded: list[int]) -> None:
    bad = table_message(**entries)  # type: ignore[arg-type]
    source = tables() + bad + mytype("X", [120])
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read(source))
    assert (info.value.offset, info.value.index) == (len(tables()), 1)
    assert info.value.reason == reason
    # With errors="skip" the failure is listed, and the read goes on.
    reader = quorvel.read(source, errors="skip")
    assert [m.index for m in reader] == yielded
    assert [(e.offset, e.reason) for e in reader.skipped] == [(len(tables()), reason)]


def test_sequences_may_refer_to_later_table_messages_of_their_block() -> None:
    # The first table message's 360200 uses 360001, which the second one defines.
    first = table_message(TABLE_A, ELEMENTS, SEQUENCES[1:])
    second = table_message(sequences=SEQUENCES[:1])
    source = first + second + mytype("X", [2931])
    assert values_of(list(quorvel.read(source))[2]) == [(1198, "X"), (31001, 1.0),
                                                       (12004, 293.1)]
    # Without the second message the reference is reported, naming the first message.
    with pytest.raises(quorvel.MessageError) as info:
        list(quorvel.read(first + mytype("X", [2931])))
    assert (info.value.offset, info.value.reason) == (
        0, "Table D entry 360200 (MYTYPE): member 360001 is not defined")


def test_read_tables_reads_a_data_only_file() -> None:
    table_file = tables() + table_message(subsets=0)
    data_only = mytype("STN01", [2931])
    tables_set = quorvel.read_tables(table_file)
    assert tables_set.get_element(12004).abbreviation == "T2MS"
    assert tables_set.get_element(12001) is not None  # with the master tables under them
    (message,) = quorvel.read(data_only, tables=tables_set)
    assert values_of(message) == [(1198, "STN01"), (31001, 1.0), (12004, 293.1)]
    with pytest.raises(ValueError, match="no table messages"):
        quorvel.read_tables(data_only)


# ---------------------------------------------------------------------------------------------
# Tables of values


def test_read_table_leaves_table_messages_out_and_matches_read() -> None:
    table = quorvel.read_table(PREPBUFR, details=True)
    with quorvel.read(PREPBUFR) as reader:
        messages = list(reader)
    expected = [(m.index, m.offset, r.descriptor, r.value) for m in messages[2:]
                for subset in m.records for r in subset]
    rows = zip(table.column("message").to_pylist(), table.column("offset").to_pylist(),
               table.column("descriptor").to_pylist(), table.column("value").to_pylist(),
               table.column("text").to_pylist())
    assert [(i, o, d, t if v is None else v) for i, o, d, v, t in rows] == expected


def test_read_table_selects_by_mnemonics() -> None:
    table = quorvel.read_table(PREPBUFR, columns=["STNM", "CLAT", "T2MS",
                                                  "Q2MS", "#1#PRES", "#2#PRES"])
    assert table.num_rows == 141
    last = table.slice(140).to_pylist()[0]
    assert (last["T2MS"], last["Q2MS"]) == (294.6, 0.0083)
    # The pressures of the first two levels of the profile, in the order they are stored.
    first = table.slice(0, 1).to_pylist()[0]
    assert (first["CLAT"], first["#1#PRES"], first["#2#PRES"]) == (61.17, 101520.0, 100940.0)


def test_read_table_decodes_each_block_with_its_own_tables() -> None:
    wider = [e if e.code != "012004" else Element("012004", "T2MS", "K", scale="2", width="16")
             for e in ELEMENTS]
    first, second = tables() + mytype("A", [2931]), table_message(TABLE_A, wider, SEQUENCES)
    source = first + second + mytype("B", [29320], temperature_width=16)
    table = quorvel.read_table(source, details=True)
    assert table.filter(table.column("descriptor").to_numpy() == 12004).select(
        ["message", "offset", "value"]).to_pylist() == [
        {"message": 1, "offset": len(tables()), "value": 293.1},
        {"message": 3, "offset": len(first + second), "value": 293.2}]
    selected = quorvel.read_table(source, columns=["SID", "T2MS"])
    assert selected.to_pylist() == [{"SID": "A", "T2MS": 293.1}, {"SID": "B", "T2MS": 293.2}]


def test_read_table_reports_a_bad_table_message_and_goes_on() -> None:
    bad = table_message(elements=[Element("012004", "T2MS", "K", width="1x")])
    source = tables() + bad + mytype("X", [2931])
    with pytest.raises(quorvel.MessageError) as info:
        quorvel.read_table(source)
    assert (info.value.offset, info.value.index) == (len(tables()), 1)
    skipped: list[quorvel.MessageError] = []
    table = quorvel.read_table(source, errors="skip", skipped=skipped)
    assert [e.offset for e in skipped] == [len(tables())]
    assert table.column("value").to_pylist()[-1] == 293.1


def test_message_type_is_a_header_key() -> None:
    other = table_message([("201", "OTHER    TABLE A ENTRY - OTHER")],
                          sequences=[Sequence_("360201", "OTHER", ["001198"])])
    source = (tables() + other + mytype("A", [2931])
              + data_message([360201], Bits().chars("B", 64), category=201))
    assert [m.message_type for m in quorvel.read(source)] == [None, None, "MYTYPE", "OTHER"]
    table = quorvel.read_table(source, columns=["SID", "messageType"],
                               filters={"messageType": "OTHER"})
    assert table.to_pylist() == [{"SID": "B", "messageType": "OTHER"}]
    # The MYTYPE message was left out by its header, before decoding.
    assert table.schema.metadata[SKIPPED_BY_HEADER] == b"1"
    sample = quorvel.read_table(PREPBUFR, columns=["messageType", "T2MS"],
                                filters={"messageType": "GFSCLS1"})
    assert sample.num_rows == 141


def test_tables_of_read_messages_leave_table_messages_out() -> None:
    with quorvel.read(PREPBUFR) as reader:
        messages = list(reader)
    expected = quorvel.read_table(PREPBUFR)
    assert quorvel.to_table(messages).equals(expected)
    assert quorvel.to_table([m.freeze() for m in messages]).num_rows == expected.num_rows


def test_sample_matches_pybufrkit_value_for_value() -> None:
    """Every value of pybufrkit's decode of the sample, in order. pybufrkit shows the 1-bit
    elements that 206001 announces as skipped local descriptors (S63255); the file defines
    063255 (BITPAD), so quorvel decodes them with that entry: the same descriptor and value."""
    decoder = pytest.importorskip("pybufrkit.decoder")
    import logging

    data = PREPBUFR.read_bytes()
    logging.disable(logging.WARNING)  # pybufrkit warns of NCEP's local tables per message
    try:
        theirs = [m.template_data.value
                  for m in decoder.generate_bufr_message(decoder.Decoder(), data)]
    finally:
        logging.disable(logging.NOTSET)
    with quorvel.read(data) as reader:
        ours = list(reader)
    assert len(ours) == len(theirs) == 13
    for message, template in zip(ours, theirs):
        expected = [
            [(int(str(d).lstrip("S")), v.decode("latin-1").rstrip() if isinstance(v, bytes) else v)
             for d, v in zip(descriptors, values)]
            for descriptors, values in zip(template.decoded_descriptors_all_subsets,
                                           template.decoded_values_all_subsets)]
        got = [[(r.descriptor, r.value.rstrip() if isinstance(r.value, str) else r.value)
                for r in subset] for subset in message.records]
        assert got == expected, message.index
