"""Builds BUFR messages (edition 4, or 2 and 3 with their own section 1) from their parts, so a test states its fixture in a few lines.

Every section is assembled from named fields with defaults that make a well-formed message;
any length, flag or octet can be overridden to break exactly one thing:

    message = build_message(descriptors=[1001, 1002], data=Bits().append(7, 7).append(101, 10))
    broken = build_message(descriptors=[1001], section3_length=6)

Section 4 data are given as `bytes`, a `Bits` writer, a bit string such as "0110 1" (blanks and
underscores ignored), or an iterable of (value, width) pairs; they are padded with zero bits to
whole octets.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass, field

__all__ = [
    "Bits",
    "Layout",
    "build_message",
    "build_layout",
    "concat",
    "descriptor_octets",
    "u16",
    "u24",
]


def u16(value: int) -> bytes:
    return value.to_bytes(2, "big")


def u24(value: int) -> bytes:
    return value.to_bytes(3, "big")


def descriptor_octets(code: int) -> bytes:
    """The two section 3 octets of an FXY code: F in 2 bits, X in 6, Y in 8."""
    f, rest = divmod(code, 100000)
    x, y = divmod(rest, 1000)
    if not (0 <= f <= 3 and 0 <= x <= 63 and 0 <= y <= 255):
        raise ValueError(f"descriptor {code:06} does not fit two octets")
    return bytes([(f << 6) | x, y])


class Bits:
    """A most-significant-bit-first writer for section 4 data. Methods return self, to chain."""

    def __init__(self, bits: str = "") -> None:
        self._value = 0
        self._length = 0
        if bits:
            self.bits(bits)

    def __len__(self) -> int:
        """The number of bits written so far."""
        return self._length

    def append(self, value: int, width: int) -> Bits:
        """`value` as an unsigned `width`-bit field (0 to 64 bits, or more)."""
        if width < 0 or value < 0 or value >> width:
            raise ValueError(f"{value} does not fit {width} bits")
        self._value = (self._value << width) | value
        self._length += width
        return self

    def missing(self, width: int) -> Bits:
        """A field with all bits set: the missing value of a numeric or character element."""
        return self.append((1 << width) - 1, width)

    def bits(self, text: str) -> Bits:
        """A bit string such as "0110_1"; blanks and underscores are ignored."""
        digits = text.replace(" ", "").replace("_", "")
        if digits.strip("01"):
            raise ValueError(f"not a bit string: {text!r}")
        for digit in digits:
            self.append(int(digit), 1)
        return self

    def chars(self, text: str | bytes, width: int | None = None) -> Bits:
        """A character field: 8 bits an octet; `width` in bits pads with blanks or cuts."""
        octets = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        if width is not None:
            if width % 8:
                raise ValueError(f"character width {width} is not a whole number of octets")
            octets = octets[: width // 8].ljust(width // 8, b" ")
        for octet in octets:
            self.append(octet, 8)
        return self

    def compressed(
        self, reference: int, width: int, increments: Iterable[int | None], increment_width: int | None = None
    ) -> Bits:
        """One compressed numeric column: R0 in `width` bits, NBINC in 6 bits, then the
        increments in NBINC bits each. An increment of None is written as all ones (missing).
        `increment_width` defaults to the fewest bits that hold the largest increment with
        room for the all-ones missing pattern when any increment is None."""
        values = list(increments)
        if increment_width is None:
            largest = max((v for v in values if v is not None), default=0)
            increment_width = largest.bit_length()
            if any(v is None for v in values) and largest >= (1 << increment_width) - 1:
                increment_width += 1
            if any(v is None for v in values) and increment_width == 0:
                increment_width = 1
        self.append(reference, width)
        self.append(increment_width, 6)
        for value in values:
            if value is None:
                self.missing(increment_width)
            else:
                self.append(value, increment_width)
        return self

    def compressed_chars(self, texts: Iterable[str | bytes | None], width: int) -> Bits:
        """One compressed character column of `width` bits: R0 all zero, NBINC the number of
        octets, then each subset's text (None: all ones). Equal texts are not folded."""
        octets = width // 8
        self.append(0, width)
        self.append(octets, 6)
        for text in texts:
            if text is None:
                self.missing(width)
            else:
                self.chars(text, width)
        return self

    def to_bytes(self) -> bytes:
        """The bits written, padded with zero bits to whole octets."""
        pad = -self._length % 8
        return (self._value << pad).to_bytes((self._length + pad) // 8, "big")


def _data_octets(data: bytes | Bits | str | Iterable[tuple[int, int]]) -> bytes:
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    if isinstance(data, Bits):
        return data.to_bytes()
    if isinstance(data, str):
        return Bits(data).to_bytes()
    writer = Bits()
    for value, width in data:
        writer.append(value, width)
    return writer.to_bytes()


@dataclass
class Layout:
    """The sections of a built message and where each starts (message offsets from 0)."""

    section0: bytes
    section1: bytes
    section2: bytes
    section3: bytes
    section4: bytes
    section5: bytes
    trailing: bytes = b""
    offsets: dict[int, int] = field(default_factory=dict)

    def to_bytes(self) -> bytes:
        return b"".join(
            [self.section0, self.section1, self.section2, self.section3, self.section4, self.section5, self.trailing]
        )

    @property
    def s2(self) -> int:
        return self.offsets[2]

    @property
    def s3(self) -> int:
        return self.offsets[3]

    @property
    def s4(self) -> int:
        return self.offsets[4]

    @property
    def s5(self) -> int:
        return self.offsets[5]


def build_layout(
    descriptors: Iterable[int] = (),
    data: bytes | Bits | str | Iterable[tuple[int, int]] = b"",
    *,
    subsets: int = 1,
    compressed: bool = False,
    observed: bool = True,
    edition: int = 4,
    master_table: int = 0,
    centre: int = 98,
    subcentre: int = 0,
    update_sequence: int = 0,
    data_category: int = 0,
    international_subcategory: int = 0,
    local_subcategory: int = 0,
    master_version: int = 38,
    local_version: int = 0,
    year: int = 2024,
    month: int = 1,
    day: int = 2,
    hour: int = 3,
    minute: int = 4,
    second: int = 5,
    section1_extra: bytes = b"",
    section2: bytes | None = None,
    section1_flag: int | None = None,
    section3_flags: int | None = None,
    raw_descriptors: bytes | None = None,
    total_length: int | None = None,
    section1_length: int | None = None,
    section2_length: int | None = None,
    section3_length: int | None = None,
    section4_length: int | None = None,
    marker: bytes = b"BUFR",
    terminator: bytes = b"7777",
    trailing: bytes = b"",
    truncate: int | None = None,
) -> Layout:
    """Assembles every section; see build_message for the parameters."""
    flag = (0x80 if section2 is not None else 0) if section1_flag is None else section1_flag
    if edition in (2, 3):
        # Editions 2 and 3: the centre in two octets (edition 2) or the sub-centre and the centre
        # in one each (edition 3), the year of the century, no international sub-category and no
        # second; octet 18 is reserved, which also makes the section's length even.
        section1 = (
            bytes([master_table])
            + (u16(centre) if edition == 2 else bytes([subcentre, centre]))
            + bytes([update_sequence, flag, data_category, local_subcategory, master_version, local_version])
            + bytes([year % 100, month, day, hour, minute, 0])
            + section1_extra
        )
    else:
        section1 = (
            bytes([master_table])
            + u16(centre)
            + u16(subcentre)
            + bytes([update_sequence, flag])
            + bytes([data_category, international_subcategory, local_subcategory, master_version, local_version])
            + u16(year)
            + bytes([month, day, hour, minute, second])
            + section1_extra
        )
    section1 = u24(len(section1) + 3 if section1_length is None else section1_length) + section1


    if section2 is None:
        section2_octets = b""
    else:
        body = b"\x00" + section2
        section2_octets = u24(len(body) + 3 if section2_length is None else section2_length) + body

    area = raw_descriptors if raw_descriptors is not None else b"".join(descriptor_octets(c) for c in descriptors)
    flags = (0x80 if observed else 0) | (0x40 if compressed else 0) if section3_flags is None else section3_flags
    body = b"\x00" + u16(subsets) + bytes([flags]) + area
    section3 = u24(len(body) + 3 if section3_length is None else section3_length) + body

    body = b"\x00" + _data_octets(data)
    section4 = u24(len(body) + 3 if section4_length is None else section4_length) + body

    total = 8 + len(section1) + len(section2_octets) + len(section3) + len(section4) + len(terminator) + len(trailing)
    section0 = marker + u24(total if total_length is None else total_length) + bytes([edition])

    offsets = {0: 0, 1: 8}
    offsets[2] = 8 + len(section1)
    offsets[3] = offsets[2] + len(section2_octets)
    offsets[4] = offsets[3] + len(section3)
    offsets[5] = offsets[4] + len(section4)
    layout = Layout(section0, section1, section2_octets, section3, section4, terminator, trailing, offsets)
    if truncate is not None:
        # Keep the declared lengths but cut the octets; to_bytes() then yields the prefix.
        whole = layout.to_bytes()[:truncate]
        return Layout(whole, b"", b"", b"", b"", b"", b"", offsets)
    return layout


def build_message(
    descriptors: Iterable[int] = (),
    data: bytes | Bits | str | Iterable[tuple[int, int]] = b"",
    **fields: object,
) -> bytes:
    """A BUFR message as bytes: edition 4, or with edition=2 or 3 the section 1 of that
    edition (its year of century is year % 100; the fields it lacks are not written).

    descriptors: FXY codes for section 3 (each must fit F 2 bits, X 6 bits, Y 8 bits), or
        `raw_descriptors=` octets to write the descriptor area verbatim (an odd count, say).
    data: the section 4 data (see the module docstring).
    subsets, compressed, observed: section 3 octets 5-7 (`section3_flags=` writes octet 7 whole).
    master_table, centre, subcentre, update_sequence, data_category, international_subcategory,
        local_subcategory, master_version, local_version, year, month, day, hour, minute,
        second: section 1 octets 4 to 22; `section1_extra=` appends octets 23 onward.
    section2: the local data of section 2 (after its reserved octet), or None for no section 2;
        `section1_flag=` writes section 1 octet 10 whatever section2 is.
    Overrides that break the message: edition, marker, terminator, total_length,
        section1_length, section2_length, section3_length, section4_length (declared values;
        the octets written stay as built), trailing (octets after the terminator, counted in
        the total length), truncate (keep only that many leading octets).
    """
    return build_layout(descriptors, data, **fields).to_bytes()  # type: ignore[arg-type]


def concat(*parts: bytes) -> bytes:
    """Messages and junk one after another, as a file holding several messages would."""
    return b"".join(parts)
