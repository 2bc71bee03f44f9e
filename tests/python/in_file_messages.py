"""Builds messages of files that carry their own tables: data category 11 table messages laid
out as NCEP writes them (Table A, B and D entries by the WMO class 0 elements, each Table D
entry titled by 205064 text), and data messages that use their entries."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from bufr_builder import Bits, build_message

# Section 3 of NCEP's table messages: delayed replications of 000001-000003 (Table A), of
# 300004 (Table B) and of 300003 with a 205064 title and the 000030 members (Table D).
TABLE_DESCRIPTORS = [103000, 31001, 1, 2, 3, 101000, 31001, 300004,
                     105000, 31001, 300003, 205064, 101000, 31001, 30]


@dataclass
class Element:
    code: str  # "012004"
    title: str  # mnemonic in columns 1-8, then the description
    unit: str
    scale: str = "0"
    reference: str = "0"
    width: str = "8"
    scale_sign: str = "+"
    reference_sign: str = "+"


@dataclass
class Sequence_:
    code: str  # "360200"
    title: str
    members: Sequence[str]


def _fxy(bits: Bits, code: str) -> None:
    bits.chars(code[0], 8).chars(code[1:3], 16).chars(code[3:], 24)


def table_message(table_a: Sequence[tuple[str, str]] = (), elements: Sequence[Element] = (),
                  sequences: Sequence[Sequence_] = (), *, subsets: int = 1,
                  edition: int = 3) -> bytes:
    """A data category 11 message defining the entries given; subsets=0 makes the empty
    message that ends a block of table messages."""
    bits = Bits()
    if subsets:
        bits.append(len(table_a), 8)
        for number, title in table_a:
            text = title.ljust(64)
            bits.chars(number, 24).chars(text[:32], 256).chars(text[32:], 256)
        bits.append(len(elements), 8)
        for element in elements:
            _fxy(bits, element.code)
            text = element.title.ljust(64)
            bits.chars(text[:32], 256).chars(text[32:], 256).chars(element.unit, 192)
            bits.chars(element.scale_sign, 8).chars(element.scale, 24)
            bits.chars(element.reference_sign, 8).chars(element.reference, 80)
            bits.chars(element.width, 24)
        bits.append(len(sequences), 8)
        for sequence in sequences:
            _fxy(bits, sequence.code)
            bits.chars(sequence.title, 512).append(len(sequence.members), 8)
            for member in sequence.members:
                bits.chars(member, 48)
    return build_message(TABLE_DESCRIPTORS, bits if subsets else b"", edition=edition,
                         data_category=11, local_subcategory=1, master_version=13, centre=7,
                         subcentre=3, subsets=subsets)


def data_message(descriptors: Sequence[int], data: Bits, *, category: int = 200,
                 subsets: int = 1, compressed: bool = False, edition: int = 3) -> bytes:
    return build_message(descriptors, data, edition=edition, data_category=category,
                         master_version=13, centre=7, subcentre=3, subsets=subsets,
                         compressed=compressed)


# A small set of tables in NCEP's style: a message type MYTYPE (Table A 200, Table D 360200)
# of a station id, a replication of temperatures by a sequence that replicates what follows
# it (101000 031001), and 0-12-004 redefined with a width of its own.
TABLE_A = [("200", "MYTYPE   TABLE A ENTRY - TEST MESSAGES")]
ELEMENTS = [
    Element("001198", "SID      TABLE B ENTRY - STATION IDENTIFICATION", "CCITT IA5",
            width="64"),
    Element("012004", "T2MS     TABLE B ENTRY - 2-METER TEMPERATURE", "K", scale="1",
            width="12"),
    Element("063000", "BYTCNT", "BYTES", width="16"),
]
SEQUENCES = [
    Sequence_("360001", "DRP8BIT", ["101000", "031001"]),
    Sequence_("360200", "MYTYPE   TABLE A ENTRY - TEST MESSAGES", ["001198", "360001", "012004"]),
]


def tables() -> bytes:
    return table_message(TABLE_A, ELEMENTS, SEQUENCES)


def mytype(station: str, temperatures: Sequence[int], temperature_width: int = 12) -> bytes:
    """A MYTYPE data message: the station, then the temperatures (raw, tenths of a kelvin)."""
    bits = Bits().chars(station, 64).append(len(temperatures), 8)
    for raw in temperatures:
        bits.append(raw, temperature_width)
    return data_message([360200], bits)
