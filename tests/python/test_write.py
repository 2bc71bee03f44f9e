"""Writing decoded messages back: section 4 encoded from the values, never copied."""

from __future__ import annotations

import io
from pathlib import Path

import pytest

import quorvel
from bufr_builder import Bits, build_message
from conftest import CORPUS, CORPUS_EDITION3, require, shared_cases
from quorvel import _quorvel


def station_message(**header: object) -> bytes:
    """A SYNOP-like subset pair from the bundled tables: block and station numbers, a name,
    an air temperature (scale 2, reference -27315, one missing) and a delayed replication of
    block numbers (2 passes, then 0)."""
    descriptors = [1001, 1002, 1015, 12101, 101000, 31001, 1001]
    data = Bits()
    for block, station, name, kelvin, repeats in [(3, 772, "LONDON", 28815, [5, 6]),
                                                  (7, 149, "PARIS ORLY", None, [])]:
        data.append(block, 7).append(station, 10)
        for char in name.ljust(20).encode():
            data.append(char, 8)
        data.append(0xFFFF if kelvin is None else kelvin, 16)
        data.append(len(repeats), 8)
        for repeat in repeats:
            data.append(repeat, 7)
    return build_message(descriptors=descriptors, data=data, subsets=2, **header)


def only_message(data: bytes) -> quorvel.Message:
    [message] = quorvel.read(data)
    return message


@pytest.mark.parametrize(
    "header",
    [{}, {"edition": 3}, {"section2": b"\x00local", "section1_extra": b"\x07\x08"}],
    ids=["edition 4", "edition 3", "local parts"],
)
def test_a_message_is_written_back_octet_for_octet(header):
    original = station_message(**header)
    message = only_message(original)
    assert message.write() == original


def test_section4_is_encoded_from_the_values_alone():
    original = station_message()
    message = only_message(original)
    decoded = message._decode()
    # No original octets and no raw figures: numbers and texts only, and the plainest header.
    rebuilt = _quorvel._write_message(decoded, None, False, (), ())
    assert rebuilt == original
    # The raw figures are written where they exist, whatever the numbers say.
    assert _quorvel._write_message(decoded, None, True, (), ()) == original


def test_the_padding_is_written_as_zero_bits():
    # 1 bit of data, padded by the original with ones, and two spare octets.
    original = build_message(descriptors=[31031], data=bytes([0b1111_1111, 0xFF, 0xFF]))
    message = only_message(original)
    rewritten = message.write()
    assert len(rewritten) == len(original)
    assert rewritten[:-7] == original[:-7]
    assert rewritten[-7:] == bytes([0x80, 0, 0]) + b"7777"


def test_write_goes_to_a_path_or_a_binary_file(tmp_path: Path):
    originals = [station_message(), station_message(edition=3)]
    messages = list(quorvel.read(b"".join(originals)))
    path = tmp_path / "out.bufr"
    assert quorvel.write(path, messages) == sum(map(len, originals))
    assert path.read_bytes() == b"".join(originals)
    stream = io.BytesIO()
    quorvel.write(stream, messages)
    assert stream.getvalue() == b"".join(originals)
    # Messages already encoded, such as encode_table's, go out as they are.
    assert quorvel.write(path, [originals[0], messages[1]]) == sum(map(len, originals))
    assert path.read_bytes() == b"".join(originals)


def compressed_station_message(increment_width: int | None = None) -> bytes:
    """Three compressed subsets: block numbers (one missing), station names (one absent) and
    one air temperature for all. With `increment_width`, the numeric columns take that many
    increment bits, more than they need; otherwise the fewest."""
    data = (Bits()
            .compressed(3, 7, [0, 4, None], increment_width)
            .compressed_chars(["LONDON", "PARIS", None], 160)
            .compressed(28815, 16, [0, 0, 0] if increment_width else [], increment_width or 0))
    return build_message(descriptors=[1001, 1015, 12101], data=data, subsets=3, compressed=True)


def value_facts(message: quorvel.Message) -> list[tuple[object, ...]]:
    return [(v.descriptor, v.raw, v.raw_value, v.raw_text) for v in message.values]


def assert_written_back(message: quorvel.Message) -> bytes:
    """Writes `message` back, from its raw figures and from its numbers and texts alone, and
    checks that both decode to its very values; returns the first."""
    rewritten = message.write()
    # A compressed message is written from the columns of its data, never laid out subset by
    # subset; the walk over its laid-out values must give the same octets.
    from_values = _quorvel._write_message(message._decode(), message.data, True, (), ())
    assert rewritten == from_values
    [again] = quorvel.read(rewritten)
    assert again.bufr.compressed_data == message.bufr.compressed_data
    assert value_facts(again) == value_facts(message)
    alone = _quorvel._write_message(message._decode(), None, False, (), ())
    [from_numbers] = quorvel.read(alone)
    assert value_facts(from_numbers) == value_facts(message)
    return rewritten


def test_a_compressed_message_with_the_narrowest_columns_comes_back_as_it_was():
    original = compressed_station_message()
    message = only_message(original)
    assert [v.raw_text for v in message.values[1::3]] == ["LONDON", "PARIS", None]
    assert assert_written_back(message) == original


def test_a_compressed_message_with_wide_increments_shrinks():
    original = compressed_station_message(increment_width=12)
    rewritten = assert_written_back(only_message(original))
    # Block numbers from 12 bits of increment to 3, the constant temperature from 12 to none,
    # and section 4 no longer padded to the original's length.
    assert rewritten == compressed_station_message()
    assert len(rewritten) < len(original)


@pytest.mark.parametrize(
    "name",
    [
        "aura-omi-ak.bufr",  # 224 bitmaps, 207YYY, local descriptors
        "ncep.352.bufr",  # 222 quality bitmaps, 1000 subsets
        "ISMD01_OKPR.bufr",  # delayed replication, several messages
        "mpco_217.bufr",  # 202YYY and 207YYY, 237000 bitmap reuse
        "sentinel1.bufr",  # present figures of all ones, texts
        "3bufr.bin",  # columns wider than they need: shrinks
    ],
)
def test_real_compressed_messages_decode_the_same_after_writing(name: str):
    path = require(CORPUS / name, "the BUFR corpus")
    messages = [m for m in quorvel.read(path) if m.bufr.compressed_data]
    assert messages
    for message in messages:
        original = bytes(message.data)
        rewritten = assert_written_back(message)
        assert len(rewritten) <= len(original)


def test_values_the_encoder_cannot_write_raise_and_leave_no_file(tmp_path: Path):
    good = only_message(station_message())
    bad = only_message(station_message())
    bad.set_value("airTemperature", 1000.0, subset=0)
    with pytest.raises(quorvel.MessageError, match=r"cannot encode: airTemperature: subset 1, "
                                                   r"value 4 \(012101\): 1000.0 is outside"):
        bad.write()
    with pytest.raises(quorvel.MessageError):
        quorvel.write(tmp_path / "never.bufr", [good, bad])
    assert not (tmp_path / "never.bufr").exists()


def test_a_real_message_with_new_reference_values_comes_back():
    """ISND02_LLBD.bufr gives the station and barometer heights new reference values (2-03-014):
    they are among its values, so it comes back octet for octet, and a changed height is
    written over its new reference value, not Table B's."""
    path = require(CORPUS / "ISND02_LLBD.bufr", "the BUFR corpus")
    [message] = quorvel.read(path)
    assert [(v.descriptor, v.name, v.raw_value) for v in message.subsets[0][:2]] == [
        (203014, "newReferenceValue", -5000.0), (203014, "newReferenceValue", -5000.0)]
    assert assert_written_back(message) == bytes(message.data)
    # 0-07-030 has scale 1: 12.5 m is 125, written as 125 - (-5000).
    message.set_value("heightOfStationGroundAboveMeanSeaLevel", 12.5)
    [again] = quorvel.read(message.write())
    heights = [v for v in again.subsets[0] if v.descriptor == 7030]
    assert (heights[0].raw, heights[0].raw_value) == (5125, 12.5)


def corpus_paths() -> list[Path]:
    paths: list[Path] = []
    for root in (CORPUS, CORPUS_EDITION3):
        if root.exists():
            paths += sorted(p for p in root.rglob("*")
                            if p.is_file() and p.name not in {"MANIFEST.tsv", "SOURCES.md"})
    return paths


def padding_only(original: bytes, rewritten: bytes, message: quorvel.Message) -> bool:
    """Whether the two differ only where the original filled section 4 after its data with
    non-zero bits that the rewrite writes as zeros."""
    if len(original) != len(rewritten):
        return False
    first = next(i for i in range(len(original)) if original[i] != rewritten[i])
    end = message.bufr.section4_data_offset + message.bufr.section4_data_length
    if first < message.bufr.section4_data_offset or original[end:] != rewritten[end:]:
        return False
    kept = rewritten[first]
    # The differing octet keeps the original's leading bits and zeros the rest.
    if not any(original[first] & (0xFF << (8 - bits)) & 0xFF == kept for bits in range(8)):
        return False
    return not any(rewritten[first + 1 : end])


@pytest.mark.slow
@pytest.mark.parametrize("path", shared_cases(corpus_paths(), CORPUS, "the BUFR corpus"),
                         ids=lambda p: p.name)
def test_every_uncompressed_corpus_message_comes_back(path: Path):
    for message in quorvel.read(path, errors="skip"):
        if message.bufr.compressed_data:
            continue
        original = bytes(message.data)
        texts = [v.raw_text for v in message.values if v.raw_text is not None]
        rewritten = message.write()
        if rewritten != original:
            # The values stand '?' for text octets above 0x7F, which cannot be given back.
            assert padding_only(original, rewritten, message) or any("?" in t for t in texts), (
                f"message {message.index}")
        [again] = quorvel.read(rewritten)
        assert [repr(v) for v in again.values] == [repr(v) for v in message.values]
        # From the numbers and texts alone, with no original: the same section 4 data, up to
        # the zero padding that the original's longer section 4 adds.
        alone = _quorvel._write_message(message._decode(), None, False, (), ())
        built = _quorvel._parse_message(alone)
        alone_data = alone[built.section4_data_offset :][: built.section4_data_length]
        start = message.bufr.section4_data_offset
        assert rewritten[start : start + len(alone_data)] == alone_data
        assert built.unexpanded_descriptors == message.bufr.unexpanded_descriptors


@pytest.mark.slow
@pytest.mark.parametrize("path", shared_cases(corpus_paths(), CORPUS, "the BUFR corpus"),
                         ids=lambda p: p.name)
def test_every_compressed_corpus_message_decodes_the_same_after_writing(path: Path):
    for message in quorvel.read(path, errors="skip"):
        if message.bufr.compressed_data:
            rewritten = assert_written_back(message)
            assert len(rewritten) <= len(bytes(message.data)), f"message {message.index}"
