"""Every real file of the corpus: framing against MANIFEST.tsv and, message by message, ecCodes.

Most real messages carry a zero filler octet after their section 3 descriptors (edition 3
required even section lengths, and many encoders still pad); they must parse like the rest.
"""

from pathlib import Path

import pytest

import quorvel

def distinct(values) -> str:
    """The manifest's form of a column over several messages: distinct values, sorted as text."""
    return sorted({str(value) for value in values})


def subsets_column(counts: list[int]) -> str:
    if len(counts) <= 6:
        return ",".join(map(str, counts))
    return f"{min(counts)}..{max(counts)} (total {sum(counts)})"


def manifest_view(messages) -> dict[str, object]:
    compressed = distinct("yes" if m.compressed_data else "no" for m in messages)
    return {
        "messages": str(len(messages)),
        "editions": distinct(m.edition for m in messages),
        "compressed": compressed[0] if len(compressed) == 1 else "mixed",
        "subsets": subsets_column([m.number_of_subsets for m in messages]),
        "master_version": distinct(m.master_tables_version_number for m in messages),
        "local_version": distinct(m.local_tables_version_number for m in messages),
        "centre": distinct(f"{m.originating_centre}/{m.originating_subcentre}" for m in messages),
        "category": distinct(f"{m.data_category}.{m.international_data_subcategory}" for m in messages),
    }


def manifest_expected(row: dict[str, str]) -> dict[str, object]:
    return {
        "messages": row["messages"],
        "editions": sorted(row["editions"].split(",")),
        "compressed": row["compressed"],
        "subsets": row["subsets"],
        "master_version": sorted(row["master_version"].split(",")),
        "local_version": sorted(row["local_version"].split(",")),
        "centre": sorted(row["centre"].split(",")),
        # "0.1 Surface data - land; 0.2 Surface data - land": category.subcategory, then a name.
        "category": sorted(entry.split(" ")[0] for entry in row["category"].split("; ")),
    }


def test_every_file_is_listed(corpus_dir: Path, corpus_files: list[Path], manifest):
    assert sorted(str(p.relative_to(corpus_dir)) for p in corpus_files) == sorted(manifest)


def test_parse_all_file_matches_the_manifest(corpus_dir: Path, corpus_files: list[Path], manifest):
    mismatches = {}
    for path in corpus_files:
        key = str(path.relative_to(corpus_dir))
        data = path.read_bytes()
        try:
            messages = quorvel.parse_all_file(str(path))
        except ValueError as error:
            mismatches[key] = str(error)
            continue
        got, want = manifest_view(messages), manifest_expected(manifest[key])
        if got != want:
            mismatches[key] = {k: (got[k], want[k]) for k in got if got[k] != want[k]}
        if [repr(m) for m in quorvel.parse_all_bytes(data)] != [repr(m) for m in messages]:
            mismatches[key] = "parse_all_bytes differs from parse_all_file"
        if len(messages) == 1 and messages[0].total_length == len(data):
            if repr(quorvel.parse_file(str(path))) != repr(messages[0]):
                mismatches[key] = "parse_file differs from parse_all_file"
    assert mismatches == {}


ECCODES_KEYS = {
    "total_length": "totalLength",
    "edition": "edition",
    "section1_length": "section1Length",
    "master_table_number": "masterTableNumber",
    "originating_centre": "bufrHeaderCentre",
    "originating_subcentre": "bufrHeaderSubCentre",
    "update_sequence_number": "updateSequenceNumber",
    "local_section_present": "section2Present",
    "data_category": "dataCategory",
    "international_data_subcategory": "internationalDataSubCategory",
    "local_data_subcategory": "dataSubCategory",
    "master_tables_version_number": "masterTablesVersionNumber",
    "local_tables_version_number": "localTablesVersionNumber",
    "typical_year": "typicalYear",
    "typical_month": "typicalMonth",
    "typical_day": "typicalDay",
    "typical_hour": "typicalHour",
    "typical_minute": "typicalMinute",
    "typical_second": "typicalSecond",
    "section3_length": "section3Length",
    "number_of_subsets": "numberOfSubsets",
    "observed_data": "observedData",
    "compressed_data": "compressedData",
    "section4_length": "section4Length",
}


def eccodes_headers(path: Path) -> list[dict[str, object]]:
    eccodes = pytest.importorskip("eccodes")
    headers = []
    with path.open("rb") as file:
        while (handle := eccodes.codes_bufr_new_from_file(file)) is not None:
            try:
                header = {ours: eccodes.codes_get(handle, theirs) for ours, theirs in ECCODES_KEYS.items()}
                header["section2_length"] = (
                    eccodes.codes_get(handle, "section2Length") if header["local_section_present"] else 0
                )
                header["unexpanded_descriptors"] = [
                    int(code) for code in eccodes.codes_get_array(handle, "unexpandedDescriptors")
                ]
            finally:
                eccodes.codes_release(handle)
            headers.append(header)
    return headers


def our_header(message) -> dict[str, object]:
    header = {ours: getattr(message, ours) for ours in ECCODES_KEYS}
    header["section2_length"] = message.section2_length
    header["unexpanded_descriptors"] = message.unexpanded_descriptors
    return header


def test_every_message_matches_eccodes(corpus_dir: Path, corpus_files: list[Path]):
    """Every field of every parsed message, against the peer decoder's header keys."""
    mismatches = {}
    compared = 0
    for path in corpus_files:
        messages = quorvel.parse_all_file(str(path))
        compared += len(messages)
        ours = [our_header(m) for m in messages]
        theirs = eccodes_headers(path)
        if len(ours) != len(theirs):
            mismatches[str(path.relative_to(corpus_dir))] = (len(ours), len(theirs))
            continue
        for index, (mine, peer) in enumerate(zip(ours, theirs)):
            differing = {k: (mine[k], peer[k]) for k in mine if mine[k] != peer[k]}
            if differing:
                mismatches[f"{path.relative_to(corpus_dir)}#{index}"] = differing
    assert mismatches == {}
    assert compared > 0
