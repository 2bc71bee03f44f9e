"""TableSet, ElementDefinition and SequenceDefinition from Python, on small trees written here."""

import pathlib

import pytest
from bufr_builder import build_message

from quorvel import _quorvel
from quorvel._quorvel import TableSet, expand_descriptors

ELEMENTS = (
    "#code|abbreviation|type|name|unit|scale|reference|width\n"
    "001001|blockNumber|long|WMO BLOCK NUMBER|Numeric|0|0|7\n"
    "001002|stationNumber|long|WMO STATION NUMBER|Numeric|0|0|10\n"
    '001019|longName|string|SAY "HI" \\ TAB\tEND|CCITT IA5|0|0|256\n'
    "008001|flags|flag|FLAGS|FLAG TABLE|0|0|7\n"
    "1234567|odd|long|SEVEN DIGITS|Numeric|-2|-1000|12\n"
)
SEQUENCES = '"301001" = [ 001001, 001002 ]\n"301002" = [ ]\n"301003" = [301001, 102002, 001019, 008001]\n'


def write_tree(root: pathlib.Path, files: dict[str, str | bytes]) -> pathlib.Path:
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")
    return root


@pytest.fixture
def table_dir(tmp_path: pathlib.Path) -> pathlib.Path:
    return write_tree(
        tmp_path / "tables",
        {
            "element.table": ELEMENTS,
            "sequence.def": SEQUENCES,
            "codetables/8001.table": "1 1 first\n2 2 second\n4 4 third\n6 6 six itself\n",
            "codetables/1002.table": "0 0 zero\n",
        },
    )


@pytest.fixture
def tables(table_dir: pathlib.Path) -> TableSet:
    return TableSet.from_eccodes(str(table_dir))


def test_empty_table_set():
    empty = TableSet()
    assert (empty.element_count, empty.sequence_count) == (0, 0)
    assert repr(empty) == "TableSet(elements=0, sequences=0)"
    assert empty.get_element(1001) is None
    assert empty.get_sequence(301001) is None
    assert empty.get_meaning(1001, 0) is None
    assert empty.expand([1001, 201129, 222000]) == [1001, 222000]


def test_loaded_entries(tables: TableSet):
    assert repr(tables) == "TableSet(elements=5, sequences=3)"
    element = tables.get_element(1234567)
    assert (element.code, element.abbreviation, element.element_type, element.name, element.unit) == (
        1234567,
        "odd",
        "long",
        "SEVEN DIGITS",
        "Numeric",
    )
    assert (element.scale, element.reference, element.width) == (-2, -1000, 12)
    assert repr(element) == 'ElementDefinition(1234567, name="SEVEN DIGITS")'
    assert repr(tables.get_element(1001)) == 'ElementDefinition(001001, name="WMO BLOCK NUMBER")'
    assert repr(tables.get_element(1019)) == 'ElementDefinition(001019, name="SAY \\"HI\\" \\\\ TAB\\tEND")'
    sequence = tables.get_sequence(301001)
    assert (sequence.code, sequence.members) == (301001, [1001, 1002])
    assert repr(sequence) == "SequenceDefinition(301001, members=[1001, 1002])"
    assert repr(tables.get_sequence(301002)) == "SequenceDefinition(301002, members=[])"


def test_entries_are_copies(tables: TableSet):
    sequence = tables.get_sequence(301001)
    members = sequence.members
    members.append(5)
    assert sequence.members == [1001, 1002]
    assert sequence.members is not sequence.members
    assert tables.get_sequence(301001).members == [1001, 1002]
    assert tables.get_element(1001) is not tables.get_element(1001)


@pytest.mark.parametrize(
    ("code", "raw", "meaning"),
    [
        (8001, 2, "six itself"),
        (8001, 96, "first; second"),
        (8001, 10, "third; six itself"),
        (8001, 4, "bit 5: not defined"),
        (8001, 0, None),
        (8001, 127, None),
        (8001, 2**64 - 1, None),
        (1002, 0, "zero"),
        (1001, 0, None),
    ],
    ids=["flag bit 6 of 7 is 2", "bits 1 and 2", "bits 4 and 6", "undefined bit", "no bit set",
         "all bits set is missing", "largest raw", "code table", "no table"],
)
def test_get_meaning(tables: TableSet, code, raw, meaning):
    assert tables.get_meaning(code, raw) == meaning
    assert tables.get_meaning(code=code, raw=raw) == meaning


@pytest.mark.parametrize(
    ("name", "attributes"),
    [
        ("ElementDefinition", ["code", "abbreviation", "element_type", "name", "unit", "scale", "reference", "width"]),
        ("SequenceDefinition", ["code", "members"]),
        ("TableSet", ["element_count", "sequence_count"]),
    ],
)
def test_attributes_are_read_only(tables: TableSet, name, attributes):
    instance = {
        "ElementDefinition": tables.get_element(1001),
        "SequenceDefinition": tables.get_sequence(301001),
        "TableSet": tables,
    }[name]
    for attribute in attributes:
        with pytest.raises(AttributeError):
            setattr(instance, attribute, 1)
    with pytest.raises(AttributeError):
        instance.unknown = 1


def test_text_signatures():
    assert TableSet.__text_signature__ == "()"
    assert TableSet.__doc__ is None
    signatures = {
        "get_element": "($self, code)",
        "get_sequence": "($self, code)",
        "get_meaning": "($self, code, raw)",
        "expand": "($self, descriptors)",
        "from_eccodes": "(path)",
        "from_definitions": "(path, message, master_version=None)",
        "from_bufr4_45": "(path)",
        "from_bundle": "(data, sets)",
        "merged": "(sets)",
    }
    for name, signature in signatures.items():
        method = getattr(TableSet, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name
    for name in ("ElementDefinition", "SequenceDefinition"):
        assert getattr(_quorvel, name).__text_signature__ is None


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda t: t.get_element(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: t.get_element(2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: t.get_sequence("1"), TypeError, "argument 'code': 'str' object cannot be interpreted as an integer"),
        (lambda t: t.get_meaning(1001, -1), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: t.get_meaning(1001), TypeError, "get_meaning() missing required argument 'raw' (pos 2)"),
        (lambda t: t.get_element(cod=1), TypeError, "get_element() missing required argument 'code' (pos 1)"),
        (lambda t: t.expand("301001"), TypeError, "argument 'descriptors': a str cannot be taken as a list of descriptor codes"),
        (lambda t: t.expand(301001), TypeError, "argument 'descriptors': 'int' object cannot be cast as 'Sequence'"),
        (lambda t: t.expand([1001, -1]), OverflowError, "out of range integral type conversion attempted"),
        (lambda t: TableSet(1), TypeError, "TableSet() takes at most 0 arguments (1 given)"),
        (lambda t: TableSet.from_eccodes(pathlib.Path(".")), TypeError, "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
        (lambda t: TableSet.from_bufr4_45(path=b"."), TypeError, "argument 'path': 'bytes' object cannot be cast as 'str'"),
        (lambda t: TableSet.from_definitions(".", b"BUFR"), TypeError, "argument 'message': 'bytes' object cannot be cast as 'BufrMessage'"),
        (lambda t: expand_descriptors(".", "1001"), TypeError, "argument 'descriptors': a str cannot be taken as a list of descriptor codes"),
        (lambda t: expand_descriptors(1, []), TypeError, "argument 'table_dir': 'int' object cannot be cast as 'str'"),
    ],
    ids=[
        "negative code",
        "code past 32 bits",
        "str code",
        "negative raw",
        "raw missing",
        "unknown keyword",
        "str descriptors",
        "int descriptors",
        "negative descriptor",
        "constructor arguments",
        "pathlib path",
        "bytes path",
        "bytes message",
        "module str descriptors",
        "module int table_dir",
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call(TableSet())
    assert type(info.value) is error
    assert str(info.value) == text


@pytest.mark.parametrize(
    ("descriptors", "expected"),
    [
        ([], []),
        ((301003,), [1001, 1002, 1019, 8001, 1019, 8001]),
        ([102003, 1001, 1002], [1001, 1002] * 3),
        ([101000, 31001, 1001], [31001, 1001]),
        ([204008, 1001, 31021, 204000, 1002], [999999, 1001, 31021, 1002]),
        ([201129, 1001, 222000], [1001, 222000]),
        ([256 * 100000 + 1001], [256 * 100000 + 1001]),
    ],
    ids=["empty", "nested sequence", "replication", "delayed", "associated field", "operators", "F past 8 bits"],
)
def test_expand(tables: TableSet, table_dir: pathlib.Path, descriptors, expected):
    assert tables.expand(descriptors) == expected
    assert tables.expand(descriptors=list(descriptors)) == expected
    assert expand_descriptors(str(table_dir), descriptors) == expected
    assert expand_descriptors(table_dir=str(table_dir), descriptors=tuple(descriptors)) == expected


@pytest.mark.parametrize(
    ("descriptors", "text"),
    [
        ([309999], "descriptor 309999 was not found in Table D"),
        ([101000], "unsupported replication descriptor 101000"),
        ([100005, 1001], "unsupported replication descriptor 100005"),
        ([101000, 31001], "delayed replication descriptor 101000 is missing its replication factor or replicated descriptors"),
        ([400000], "csv/table parse error: invalid descriptor 400000"),
        ([108255, 107255, 106255, 105255, 104255, 103255, 102255, 101255, 1001],
         "csv/table parse error: descriptor expansion exceeds the limit of 1048576 codes"),
    ],
    ids=["missing sequence", "delayed without codes", "zero count", "delayed without group", "F of 4", "explosive replication"],
)
def test_expand_failures(tables: TableSet, table_dir: pathlib.Path, descriptors, text):
    for call in (lambda: tables.expand(descriptors), lambda: expand_descriptors(str(table_dir), descriptors)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == text


def test_self_referencing_sequence_fails_at_the_depth_limit(tmp_path: pathlib.Path):
    write_tree(tmp_path, {"element.table": "", "sequence.def": '"301001" = [301001]\n'})
    with pytest.raises(ValueError) as info:
        expand_descriptors(str(tmp_path), [301001])
    assert str(info.value) == "csv/table parse error: sequence expansion exceeded recursion depth"


def test_expand_descriptors_loads_tables_even_for_an_empty_list(tmp_path: pathlib.Path, table_dir: pathlib.Path):
    assert expand_descriptors(str(table_dir), []) == []
    with pytest.raises(ValueError) as info:
        expand_descriptors(str(tmp_path / "absent"), [])
    assert str(info.value) == f"table file or directory not found: {tmp_path}/absent/element.table"


@pytest.mark.parametrize(
    ("files", "text"),
    [
        ({}, "table file or directory not found: {tmp_path}/element.table"),
        ({"element.table": ELEMENTS}, "table file or directory not found: {tmp_path}/sequence.def"),
        ({"element.table": ELEMENTS, "sequence.def": b'"301001" = [\xff]\n'}, "io error: stream did not contain valid UTF-8"),
        ({"element.table": "001001|a|long|N|U|0|0|x\n", "sequence.def": ""}, 'csv/table parse error: bad u16 "x": invalid digit found in string'),
        (
            {"element.table": "", "sequence.def": "", "codetables/1001.table": "-1 1 minus\n"},
            'csv/table parse error: bad code table key "-1": invalid digit found in string',
        ),
        ({"element.table": "", "sequence.def": "", "codetables/x.table": ""}, 'csv/table parse error: bad descriptor code "x": invalid digit found in string'),
    ],
    ids=["no element table", "no sequence file", "sequence file not UTF-8", "bad width", "bad code figure", "bad code table name"],
)
def test_from_eccodes_failures(tmp_path: pathlib.Path, files, text):
    write_tree(tmp_path, files)
    with pytest.raises(ValueError) as info:
        TableSet.from_eccodes(str(tmp_path))
    assert str(info.value) == text.format(tmp_path=tmp_path)


def test_from_eccodes_without_codetables(tmp_path: pathlib.Path):
    tables = TableSet.from_eccodes(path=str(write_tree(tmp_path, {"element.table": ELEMENTS, "sequence.def": SEQUENCES})))
    assert tables.element_count == 5
    assert tables.get_meaning(8001, 1) is None


def test_from_definitions_reads_master_then_local_tables(tmp_path: pathlib.Path):
    write_tree(
        tmp_path,
        {
            "bufr/tables/0/wmo/30/element.table": ELEMENTS,
            "bufr/tables/0/wmo/30/sequence.def": SEQUENCES,
            "bufr/tables/0/wmo/30/codetables/8001.table": "1 1 master\n2 2 master two\n",
            "bufr/tables/0/wmo/31": "30\n",
            "bufr/tables/0/wmo/32": "../30",
            "bufr/tables/0/local/2/98/1/element.table": "001002|local|long|LOCAL|Numeric|0|0|12\n",
            "bufr/tables/0/local/2/98/1/codetables/8001.table": "1 1 local\n",
            "bufr/tables/0/local/19-2/98/1/sequence.def": '"301001" = [001002]\n',
        },
    )
    master = TableSet.from_definitions(str(tmp_path), _quorvel.parse_bytes(build_message([1001], master_version=31)))
    assert master.get_element(1002).width == 10
    assert master.get_meaning(8001, 32) == "master two"

    message = _quorvel.parse_bytes(build_message([1001], master_version=31, local_version=2, centre=98, subcentre=1))
    local = TableSet.from_definitions(path=str(tmp_path), message=message)
    assert local.get_element(1002).width == 12
    assert local.get_meaning(8001, 64) == "local"
    assert local.get_meaning(8001, 32) == "bit 2: not defined"  # the local table replaces it

    with pytest.raises(ValueError) as info:
        TableSet.from_definitions(str(tmp_path), _quorvel.parse_bytes(build_message([1001], master_version=32)))
    assert str(info.value) == f'csv/table parse error: invalid ecCodes table alias {tmp_path}/bufr/tables/0/wmo/32 -> "../30"'
    with pytest.raises(ValueError) as info:
        TableSet.from_definitions(str(tmp_path), _quorvel.parse_bytes(build_message([1001], master_version=33)))
    assert str(info.value) == f"table file or directory not found: {tmp_path}/bufr/tables/0/wmo/33"
    # Another master version than the message's, with the local tables the message names.
    other = TableSet.from_definitions(str(tmp_path), message, master_version=30)
    assert (other.get_element(1002).width, other.get_meaning(8001, 32)) == (12, "bit 2: not defined")


def test_from_bufr4_45(tmp_path: pathlib.Path):
    header_b = "ClassNo,ClassName_en,FXY,ElementName_en,BUFR_Unit,BUFR_Scale,BUFR_ReferenceValue,BUFR_DataWidth_Bits\n"
    header_d = "Category,CategoryOfSequences_en,FXY1,Title_en,SubTitle_en,FXY2\n"
    write_tree(
        tmp_path,
        {
            "BUFRCREX_TableB_en_01.csv": header_b + '01,c,001001,"Block, number",Numeric,0,0,7\n01,c,001015,Name,"CCITT IA5",0,0,160\n',
            "BUFR_TableD_en_01.csv": header_d + "01,s,301001,t,,001001\n01,s,301001,t,,001015\n",
        },
    )
    tables = TableSet.from_bufr4_45(str(tmp_path))
    assert repr(tables) == "TableSet(elements=2, sequences=1)"
    assert tables.get_element(1001).name == "Block, number"
    assert (tables.get_element(1015).element_type, tables.get_element(1015).abbreviation) == ("string", "")
    assert tables.get_sequence(301001).members == [1001, 1015]
    assert tables.get_meaning(1001, 0) is None

    (tmp_path / "BUFR_TableD_en_02.csv").write_text(header_d + "02,s,301002,t,,\n", encoding="utf-8")
    with pytest.raises(ValueError) as info:
        TableSet.from_bufr4_45(str(tmp_path))
    assert str(info.value) == 'csv/table parse error: bad descriptor code "": cannot parse integer from empty string'
    with pytest.raises(ValueError) as info:
        TableSet.from_bufr4_45(str(tmp_path / "absent"))
    assert str(info.value) == f"table file or directory not found: {tmp_path}/absent"
