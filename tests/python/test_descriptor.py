"""The Descriptor class: FXY codes built and taken apart from Python."""

import pytest

from quorvel import Descriptor


@pytest.mark.parametrize(
    ("descriptor", "fxy", "text"),
    [
        (Descriptor(3, 1, 11), 301011, "Descriptor(301011)"),
        (Descriptor(0, 1, 1), 1001, "Descriptor(001001)"),
        (Descriptor(f=0, x=1, y=2), 1002, "Descriptor(001002)"),
        (Descriptor(0, y=2, x=1), 1002, "Descriptor(001002)"),
        (Descriptor(4, 99, 255), 499255, "Descriptor(499255)"),
        (Descriptor(9, 200, 255), 1100255, "Descriptor(1100255)"),
        (Descriptor(255, 255, 255), 25755255, "Descriptor(25755255)"),
        (Descriptor(True, 0, 0), 100000, "Descriptor(100000)"),
    ],
    ids=["301011", "001001", "keywords", "mixed", "beyond F and X ranges", "200 as X", "all 255", "bool"],
)
def test_components_and_code(descriptor, fxy, text):
    assert descriptor.fxy == fxy
    assert repr(descriptor) == text
    assert type(descriptor.fxy) is int


@pytest.mark.parametrize(
    ("code", "parts", "fxy"),
    [
        (1001, (0, 1, 1), 1001),
        (0, (0, 0, 0), 0),
        (301011, (3, 1, 11), 301011),
        (363255, (3, 63, 255), 363255),
        (1256, (0, 1, 0), 1000),
        (999999, (9, 99, 231), 999231),
        (4294967295, (42949 % 256, 67, 295 % 256), (42949 % 256) * 100000 + 67000 + 39),
    ],
    ids=["001001", "zero", "301011", "largest from a message", "Y past 255", "999999", "u32 max"],
)
def test_from_fxy_keeps_low_8_bits(code, parts, fxy):
    descriptor = Descriptor.from_fxy(code)
    assert (descriptor.f, descriptor.x, descriptor.y) == parts
    assert descriptor.fxy == fxy
    assert type(Descriptor.from_fxy(code=code)) is Descriptor


def test_from_fxy_text_form():
    assert repr(Descriptor.from_fxy(0)) == "Descriptor(000000)"
    assert repr(Descriptor.from_fxy(1001)) == "Descriptor(001001)"


def test_no_comparison_of_its_own():
    a, b = Descriptor(0, 1, 1), Descriptor(0, 1, 1)
    assert a != b and a == a
    assert hash(a) != hash(b)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


@pytest.mark.parametrize(
    ("call", "error", "text"),
    [
        (lambda: Descriptor(256, 0, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Descriptor(0, -1, 0), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Descriptor(0, 0, 2**63), OverflowError, "Python int too large to convert to C long"),
        (lambda: Descriptor.from_fxy(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Descriptor.from_fxy(2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Descriptor(0, "1", 0), TypeError, "argument 'x': 'str' object cannot be interpreted as an integer"),
        (lambda: Descriptor(0, 1, 1.0), TypeError, "argument 'y': 'float' object cannot be interpreted as an integer"),
        (lambda: Descriptor.from_fxy(None), TypeError, "argument 'code': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: Descriptor(0, 1), TypeError, "Descriptor() missing required argument 'y' (pos 3)"),
        (lambda: Descriptor(), TypeError, "Descriptor() missing required argument 'f' (pos 1)"),
        (lambda: Descriptor(0, 1, 2, 3), TypeError, "Descriptor() takes at most 3 arguments (4 given)"),
        # With every parameter required, CPython counts before it matches names, so a doubled
        # or unknown keyword is reported as the surplus or the parameter it leaves missing.
        (lambda: Descriptor(0, 1, f=2), TypeError, "Descriptor() missing required argument 'y' (pos 3)"),
        (lambda: Descriptor(0, 1, 2, f=2), TypeError, "Descriptor() takes at most 3 arguments (4 given)"),
        (lambda: Descriptor(0, 1, 2, z=3), TypeError, "Descriptor() takes at most 3 arguments (4 given)"),
        (lambda: Descriptor(0, 1, z=3), TypeError, "Descriptor() missing required argument 'y' (pos 3)"),
        (lambda: Descriptor.from_fxy(), TypeError, "from_fxy() missing required argument 'code' (pos 1)"),
        (lambda: Descriptor.from_fxy(1, 2), TypeError, "from_fxy() takes at most 1 argument (2 given)"),
        (lambda: Descriptor.from_fxy(fxy=1), TypeError, "from_fxy() missing required argument 'code' (pos 1)"),
    ],
    ids=[
        "f 256",
        "x -1",
        "y beyond C long",
        "code -1",
        "code 2**32",
        "str",
        "float",
        "None",
        "missing y",
        "missing all",
        "surplus",
        "doubled, one missing",
        "doubled, all given",
        "unknown keyword with all given",
        "unknown keyword in place of y",
        "from_fxy missing",
        "from_fxy surplus",
        "from_fxy unknown keyword",
    ],
)
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == text
