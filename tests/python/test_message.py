"""parse_bytes, parse_file, parse_all_bytes, parse_all_file and the BufrMessage they return."""

import pathlib

import pytest
from bufr_builder import Bits, build_layout, build_message, concat, u24

import quorvel

ATTRIBUTES = [
    "total_length",
    "edition",
    "section1_length",
    "master_table_number",
    "originating_centre",
    "originating_subcentre",
    "update_sequence_number",
    "local_section_present",
    "data_category",
    "international_data_subcategory",
    "local_data_subcategory",
    "master_tables_version_number",
    "local_tables_version_number",
    "typical_year",
    "typical_month",
    "typical_day",
    "typical_hour",
    "typical_minute",
    "typical_second",
    "section2_length",
    "section3_length",
    "number_of_subsets",
    "observed_data",
    "compressed_data",
    "unexpanded_descriptors",
    "section4_length",
    "section4_data_offset",
    "section4_data_length",
]

MESSAGE = build_message([1001, 1002, 301011], Bits().append(7, 7).append(101, 10))
OTHER = build_message([12101], Bits().append(28315, 16), centre=80)

# Section 1 declares 3 octets, so section 3 starts at 11 and its flags octet is the section 2
# flag (offset 17); section 4 (length 3) starts at 18 and the terminator at 21. Steps up to
# the terminator pass, but the typical date (offsets 25 to 29) needs 30 octets.
OVERLAPPING = b"BUFR" + u24(25) + b"\x04" + u24(3) + u24(7) + b"\x00\x00\x01\x00" + u24(3) + b"7777"


def header(total: int, rest: bytes = b"") -> bytes:
    return b"BUFR" + u24(total) + b"\x04" + rest


def test_attributes_are_the_record_fields_in_order():
    names = [name for name in vars(quorvel.BufrMessage) if not name.startswith("__")]
    assert names == ATTRIBUTES


def test_reads_every_field():
    layout = build_layout(
        [1001, 1002, 301011],
        b"\xab\xcd\xef",
        subsets=513,
        compressed=True,
        observed=False,
        master_table=1,
        centre=0x1234,
        subcentre=0x0506,
        update_sequence=2,
        data_category=3,
        international_subcategory=4,
        local_subcategory=5,
        master_version=38,
        local_version=6,
        year=2025,
        month=7,
        day=8,
        hour=9,
        minute=10,
        second=11,
        section1_extra=b"\x00\x00",
        section2=b"local",
    )
    octets = layout.to_bytes()
    message = quorvel.parse_bytes(octets)
    assert {name: getattr(message, name) for name in ATTRIBUTES} == {
        "total_length": len(octets),
        "edition": 4,
        "section1_length": 24,
        "master_table_number": 1,
        "originating_centre": 0x1234,
        "originating_subcentre": 0x0506,
        "update_sequence_number": 2,
        "local_section_present": True,
        "data_category": 3,
        "international_data_subcategory": 4,
        "local_data_subcategory": 5,
        "master_tables_version_number": 38,
        "local_tables_version_number": 6,
        "typical_year": 2025,
        "typical_month": 7,
        "typical_day": 8,
        "typical_hour": 9,
        "typical_minute": 10,
        "typical_second": 11,
        "section2_length": 9,
        "section3_length": 13,
        "number_of_subsets": 513,
        "observed_data": False,
        "compressed_data": True,
        "unexpanded_descriptors": [1001, 1002, 301011],
        "section4_length": 7,
        "section4_data_offset": layout.s4 + 4,
        "section4_data_length": 3,
    }
    assert octets[message.section4_data_offset :][: message.section4_data_length] == b"\xab\xcd\xef"
    for flag in ("local_section_present", "observed_data", "compressed_data"):
        assert type(getattr(message, flag)) is bool


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({"section1_flag": 0x01, "section2": b""}, (True, 4)),
        ({"section1_flag": 0x80, "section2": b"xy"}, (True, 6)),
        ({"section1_flag": 0x00}, (False, 0)),
    ],
    ids=["flag 0x01", "flag 0x80", "flag 0x00"],
)
def test_any_nonzero_flag_octet_announces_section_2(fields, expected):
    message = quorvel.parse_bytes(build_message([1001], **fields))
    assert (message.local_section_present, message.section2_length) == expected


@pytest.mark.parametrize(
    ("flags", "observed", "compressed"),
    [(0xC0, True, True), (0x40, False, True), (0x80, True, False), (0x3F, False, False)],
    ids=["0xC0", "0x40", "0x80", "0x3F"],
)
def test_section3_flags(flags, observed, compressed):
    message = quorvel.parse_bytes(build_message([1001], section3_flags=flags))
    assert (message.observed_data, message.compressed_data) == (observed, compressed)


def test_descriptor_pairs_become_codes():
    octets = build_message(raw_descriptors=b"\x00\x01\x01\x02\xc1\x0b", subsets=2)
    message = quorvel.parse_bytes(octets)
    assert message.unexpanded_descriptors == [1, 1002, 301011]
    assert repr(message) == f"BufrMessage(edition=4, length={len(octets)}, subsets=2, descriptors=[1, 1002, 301011])"


def test_zero_filler_after_the_descriptors_is_not_a_descriptor():
    # Edition 3 padded sections to an even length with a zero octet; encoders still do it.
    octets = build_message(raw_descriptors=b"\x00\x01\x01\x02\x00")
    message = quorvel.parse_bytes(octets)
    assert message.section3_length == 12
    assert message.unexpanded_descriptors == [1, 1002]


def test_repr_with_no_descriptors():
    octets = build_message([], subsets=0)
    assert repr(quorvel.parse_bytes(octets)) == f"BufrMessage(edition=4, length={len(octets)}, subsets=0, descriptors=[])"


def test_descriptor_list_is_a_new_copy_each_time():
    message = quorvel.parse_bytes(MESSAGE)
    codes = message.unexpanded_descriptors
    codes.append(5)
    assert message.unexpanded_descriptors == [1001, 1002, 301011]
    assert message.unexpanded_descriptors is not message.unexpanded_descriptors


def test_octets_after_the_terminator_are_ignored():
    octets = build_message([1001], trailing=b"\x00junk")
    assert quorvel.parse_bytes(octets).total_length == len(octets)


def test_short_section1_fields_come_from_fixed_offsets():
    # Five octets after the terminator make the view 30 octets long: they hold the
    # typical month to second; everything else comes from the other sections' octets.
    message = quorvel.parse_bytes(header(30, OVERLAPPING[8:]) + bytes([1, 2, 3, 4, 5]))
    assert (message.section1_length, message.section3_length, message.section4_length) == (3, 7, 3)
    assert message.originating_centre == 7
    assert message.typical_year == 0x3737
    assert (message.typical_month, message.typical_second) == (1, 5)
    assert (message.section4_data_offset, message.section4_data_length) == (22, 0)


S3 = 30  # where section 3 starts without section 2
LAYOUT = build_layout([1001])


@pytest.mark.parametrize(
    ("octets", "text"),
    [
        (b"", "message is too short to be BUFR"),
        (b"BUFR\x00\x00", "message is too short to be BUFR"),
        (b"X" + MESSAGE, "missing BUFR marker"),
        (b"bufr" + MESSAGE[4:], "missing BUFR marker"),
        (build_message(edition=3), "unsupported BUFR edition 3; only edition 4 is implemented"),
        (build_message(edition=3, total_length=1), "unsupported BUFR edition 3; only edition 4 is implemented"),
        (build_message(total_length=120), f"declared length 120 does not match buffer length {len(build_message())}"),
        (MESSAGE + OTHER, f"declared length {len(MESSAGE)} does not match buffer length {len(MESSAGE + OTHER)}"),
        (MESSAGE + b"\x00", f"declared length {len(MESSAGE)} does not match buffer length {len(MESSAGE) + 1}"),
        (header(10, b"\x00\x00"), "section 1 at offset 8 is truncated"),
        (build_message(section1_length=200), "section 1 at offset 8 is truncated"),
        (header(17, u24(3) + bytes(6)), "section 1 at offset 8 is truncated"),
        (header(18, u24(3) + bytes(7)), "section 0 at offset 23 is truncated"),
        (header(24, u24(3) + bytes(13)), "section 0 at offset 23 is truncated"),
        (build_message(section2=b"", section2_length=500), "section 2 at offset 30 is truncated"),
        (header(30, u24(22) + bytes(6) + b"\x01" + bytes(12)), "section 2 at offset 30 is truncated"),
        (build_message(section3_length=6), f"section 3 at offset {S3} is truncated"),
        (build_message(section3_length=500), f"section 3 at offset {S3} is truncated"),
        (build_message(raw_descriptors=b"\x00"), "section 3 descriptor area has odd byte count"),
        (build_message(raw_descriptors=b"\x00\x01\x07"), "section 3 descriptor area has odd byte count"),
        (build_message([1001], section4_length=500), f"section 4 at offset {LAYOUT.s4} is truncated"),
        (build_message([1001], terminator=b"777"), f"section 5 at offset {LAYOUT.s5} is truncated"),
        (build_message(terminator=b"7776"), "section 5 terminator is not 7777"),
        (OVERLAPPING, "section 1 at offset 8 is truncated"),
        (header(29, OVERLAPPING[8:]) + bytes(4), "section 1 at offset 8 is truncated"),
    ],
    ids=[
        "empty",
        "6 octets",
        "junk before the marker",
        "lower-case marker",
        "edition 3",
        "edition before length",
        "declared 120",
        "two messages",
        "one octet after the message",
        "10 octets",
        "section 1 past the end",
        "no octet 17 (section 1 fields outside)",
        "18 octets",
        "24 octets",
        "section 2 past the end",
        "section 2 announced, none there",
        "section 3 of 6 octets",
        "section 3 past the end",
        "section 3 of 8 octets",
        "odd area ending in a nonzero octet",
        "section 4 past the end",
        "no room for the terminator",
        "terminator 7776",
        "25 octets, typical date outside",
        "29 octets, typical date outside",
    ],
)
def test_malformed_messages_raise_value_error(octets, text):
    with pytest.raises(ValueError) as info:
        quorvel.parse_bytes(octets)
    assert type(info.value) is ValueError
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_parse_all_bytes_finds_every_message_between_junk():
    messages = quorvel.parse_all_bytes(concat(b"junk", MESSAGE, b"\x00BUF", OTHER, b"tail"))
    assert [m.originating_centre for m in messages] == [98, 80]
    assert [repr(m) for m in messages] == [repr(quorvel.parse_bytes(MESSAGE)), repr(quorvel.parse_bytes(OTHER))]


def test_a_marker_inside_section_4_is_not_a_message():
    octets = build_message([1001], b"BUFR\xff\xff\xff\x04")
    assert len(quorvel.parse_all_bytes(octets)) == 1


@pytest.mark.parametrize(
    "octets", [b"", b"BUF", b"no marker at all, just text"], ids=["empty", "3 octets", "no marker"]
)
def test_parse_all_bytes_without_a_marker_is_empty(octets):
    assert quorvel.parse_all_bytes(octets) == []


@pytest.mark.parametrize(
    ("octets", "text"),
    [
        (concat(MESSAGE, build_message(terminator=b"7776")), "section 5 terminator is not 7777"),
        (concat(MESSAGE, b"--", header(100)), f"section 0 at offset {len(MESSAGE) + 2} is truncated"),
        (concat(MESSAGE, b"xBUFR\x00\x00"), "message is too short to be BUFR"),
        (concat(MESSAGE, header(0)), "message is too short to be BUFR"),
        (concat(header(5), MESSAGE), "message is too short to be BUFR"),
    ],
    ids=[
        "second malformed",
        "second runs past the end",
        "marker 6 octets before the end",
        "declared length 0",
        "declared length 5",
    ],
)
def test_parse_all_bytes_fails_whole(octets, text):
    with pytest.raises(ValueError) as info:
        quorvel.parse_all_bytes(octets)
    assert str(info.value) == text


def test_files_are_read_whole(tmp_path: pathlib.Path):
    one = tmp_path / "one.bufr"
    one.write_bytes(MESSAGE)
    many = tmp_path / "many.bufr"
    many.write_bytes(concat(MESSAGE, b"\n", OTHER))
    assert repr(quorvel.parse_file(str(one))) == repr(quorvel.parse_bytes(MESSAGE))
    assert repr(quorvel.parse_file(path=str(one))) == repr(quorvel.parse_bytes(MESSAGE))
    assert [repr(m) for m in quorvel.parse_all_file(str(many))] == [
        repr(quorvel.parse_bytes(MESSAGE)),
        repr(quorvel.parse_bytes(OTHER)),
    ]
    with pytest.raises(ValueError, match="^declared length"):
        quorvel.parse_file(str(many))
    empty = tmp_path / "empty.bufr"
    empty.write_bytes(b"")
    assert quorvel.parse_all_file(str(empty)) == []


@pytest.mark.parametrize("function", [quorvel.parse_file, quorvel.parse_all_file], ids=["parse_file", "parse_all_file"])
@pytest.mark.parametrize(
    ("path", "text"),
    [
        ("/nonexistent/quorvel.bufr", "No such file or directory (os error 2)"),
        ("/", "Is a directory (os error 21)"),
        ("/\0etc", "file name contained an unexpected NUL byte"),
    ],
    ids=["missing", "directory", "NUL in the path"],
)
def test_unreadable_files_raise_plain_os_error(function, path, text):
    with pytest.raises(OSError) as info:
        function(path)
    assert type(info.value) is OSError
    assert str(info.value) == text
    assert info.value.errno is None and info.value.filename is None


def test_relative_paths_use_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "here.bufr").write_bytes(MESSAGE)
    monkeypatch.chdir(tmp_path)
    assert quorvel.parse_file("here.bufr").total_length == len(MESSAGE)


class Octets(bytes):
    pass


def test_bytes_subclasses_are_accepted():
    assert quorvel.parse_bytes(Octets(MESSAGE)).total_length == len(MESSAGE)
    assert len(quorvel.parse_all_bytes(data=Octets(MESSAGE))) == 1
