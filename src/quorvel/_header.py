"""The section metadata of a message as plain data: what the readers hand out with every
message and what header keys read, below both."""

from __future__ import annotations

from collections import namedtuple

from quorvel._quorvel import BufrMessage, _message_fields


class Header(namedtuple("Header", [*_message_fields, "master_tables_version_used"],
                        defaults=[None])):
    """The section metadata of a message (the fields of BufrMessage, in its order), as plain
    data, and the master table version its values decode with (None when the tables were given
    as one table set, whose version is not known).

    Editions 2 and 3 carry no international data sub-category and no second, edition 2 no
    sub-centre: those fields are None for them. Their year of century is given as a year of
    the 21st century (2000 + the coded value), as ecCodes gives typicalYear.
    """

    __slots__ = ()

    @classmethod
    def of(cls, message: BufrMessage, master_tables_version_used: int | None = None) -> Header:
        fields = [getattr(message, name) for name in _message_fields]
        fields[_message_fields.index("unexpanded_descriptors")] = tuple(
            message.unexpanded_descriptors)
        return cls._make([*fields, master_tables_version_used])

    @property
    def typical_time(self) -> str:
        """The typical date and time of section 1 as "YYYY-MM-DDTHH:MM:SS" (as coded, unchecked;
        seconds 00 for editions that carry none, as in ecCodes' typicalTime)."""
        second = self.typical_second or 0
        return (
            f"{self.typical_year:04}-{self.typical_month:02}-{self.typical_day:02}T"
            f"{self.typical_hour:02}:{self.typical_minute:02}:{second:02}"
        )
