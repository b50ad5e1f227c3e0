"""Values: the VARIANT as ctypes declares it, and every value type both ways."""

from __future__ import annotations

import datetime as dt
import math
import os
import shutil
import subprocess
from decimal import Decimal

import pytest

import sefta
from sefta import VT, _abi

PROBE = r"""
#include <stddef.h>
#include <stdio.h>
#include <sefta/sefta.h>
#define SIZE(T) printf("sizeof(%s) %zu\n", #T, sizeof(T));
#define AT(T, m) printf("offsetof(%s, %s) %zu\n", #T, #m, offsetof(T, m));
int main(void) {
  SIZE(VARIANT) SIZE(CY) SIZE(SeftaObjectView) SIZE(SeftaCheckFault)
  AT(VARIANT, vt) AT(VARIANT, llVal) AT(VARIANT, lVal) AT(VARIANT, bVal)
  AT(VARIANT, iVal) AT(VARIANT, fltVal) AT(VARIANT, dblVal) AT(VARIANT, boolVal)
  AT(VARIANT, scode) AT(VARIANT, cyVal) AT(VARIANT, date) AT(VARIANT, bstrVal)
  AT(VARIANT, byref) AT(VARIANT, cVal) AT(VARIANT, uiVal) AT(VARIANT, ulVal)
  AT(VARIANT, ullVal) AT(VARIANT, intVal) AT(VARIANT, uintVal) AT(VARIANT, brecVal)
  AT(SeftaObjectView, element) AT(SeftaObjectView, member) AT(SeftaObjectView, what)
  AT(SeftaObjectView, id) AT(SeftaObjectView, name) AT(SeftaObjectView, value)
  AT(SeftaObjectView, flags) AT(SeftaObjectView, category) AT(SeftaObjectView, level)
  AT(SeftaObjectView, workstation) AT(SeftaObjectView, folder) AT(SeftaObjectView, data)
  AT(SeftaObjectView, size)
  AT(SeftaCheckFault, what) AT(SeftaCheckFault, kind) AT(SeftaCheckFault, id)
  AT(SeftaCheckFault, text)
  return 0;
}
"""


def test_variant_has_the_documented_layout():
    # variant.h: "24 bytes in all on 64-bit platforms", the union after the
    # type and three reserved 16-bit words.
    sizes = _abi.sizes()
    assert sizes["sizeof(VARIANT)"] == _abi.VARIANT_SIZE == 24
    assert sizes["offsetof(VARIANT, llVal)"] == _abi.VARIANT_UNION_OFFSET == 8
    assert sizes["offsetof(VARIANT, brecVal)"] == 8 and sizes["sizeof(CY)"] == 8


def test_structures_match_what_the_c_compiler_lays_out(tmp_path):
    compiler = os.environ.get("SEFTA_CC") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler to lay the structures out")
    include = os.path.join(os.environ.get("SEFTA_SOURCE_DIR", "."), "include")
    source = tmp_path / "probe.c"
    source.write_text(PROBE)
    program = tmp_path / "probe"
    subprocess.run([compiler, "-I", include, str(source), "-o", str(program)], check=True)
    output = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout
    from_c = {line.rsplit(" ", 1)[0]: int(line.rsplit(" ", 1)[1]) for line in output.splitlines()}
    declared = _abi.sizes()
    assert set(from_c) <= set(declared)
    assert {key: declared[key] for key in from_c} == from_c


EPOCH = dt.datetime(1899, 12, 30)

# (what is stored, its VARIANT type, what reads back)
ROUND_TRIPS = [
    (None, VT.EMPTY, None),
    (sefta.NULL, VT.NULL, sefta.NULL),
    (True, VT.BOOL, True),
    (False, VT.BOOL, False),
    (0, VT.I4, 0),
    (-(2**31), VT.I4, -(2**31)),
    (2**31 - 1, VT.I4, 2**31 - 1),
    (2**31, VT.I8, 2**31),
    (-(2**31) - 1, VT.I8, -(2**31) - 1),
    (-(2**63), VT.I8, -(2**63)),
    (2**63 - 1, VT.I8, 2**63 - 1),
    (sefta.I8(5), VT.I8, 5),
    (sefta.I4(-7), VT.I4, -7),
    (sefta.I1(-128), VT.I1, -128),
    (sefta.I2(32767), VT.I2, 32767),
    (sefta.UI1(255), VT.UI1, 255),
    (sefta.UI2(65535), VT.UI2, 65535),
    (sefta.UI4(2**32 - 1), VT.UI4, 2**32 - 1),
    (sefta.UI8(2**64 - 1), VT.UI8, 2**64 - 1),
    (sefta.Value(VT.INT, -5), VT.INT, -5),
    (sefta.Value(VT.UINT, 2**32 - 1), VT.UINT, 2**32 - 1),
    (1.5, VT.R8, 1.5),
    (-0.1, VT.R8, -0.1),
    (float("inf"), VT.R8, float("inf")),
    (sefta.R4(0.1), VT.R4, 0.10000000149011612),
    (sefta.R8(2.0), VT.R8, 2.0),
    ("", VT.BSTR, ""),
    ("en-GB", VT.BSTR, "en-GB"),
    ("Grüße, 世界 😀", VT.BSTR, "Grüße, 世界 😀"),
    ("zero\0inside", VT.BSTR, "zero\0inside"),
    (EPOCH, VT.DATE, EPOCH),
    (dt.datetime(2024, 5, 1, 12, 0), VT.DATE, dt.datetime(2024, 5, 1, 12, 0)),
    (dt.datetime(2024, 5, 17, 13, 45, 30, 123456), VT.DATE, dt.datetime(2024, 5, 17, 13, 45, 30, 123456)),
    (dt.datetime(1899, 12, 29, 6, 0), VT.DATE, dt.datetime(1899, 12, 29, 6, 0)),
    (dt.datetime(100, 1, 1), VT.DATE, dt.datetime(100, 1, 1)),
    (dt.datetime(9999, 12, 31, 23, 59, 59), VT.DATE, dt.datetime(9999, 12, 31, 23, 59, 59)),
    (dt.date(2024, 5, 1), VT.DATE, dt.datetime(2024, 5, 1)),
    (sefta.Value(VT.DATE, 45413.5), VT.DATE, dt.datetime(2024, 5, 1, 12, 0)),
    (sefta.Value(VT.DATE, -1.25), VT.DATE, dt.datetime(1899, 12, 29, 6, 0)),
    (Decimal("12.3456"), VT.CY, Decimal("12.3456")),
    (Decimal("-922337203685477.5808"), VT.CY, Decimal("-922337203685477.5808")),
    (sefta.Value(VT.CY, 7), VT.CY, Decimal("7")),
    (sefta.Value(VT.ERROR, 0x80004005), VT.ERROR, -2147467259),
]


def _ids(case):
    return repr(case)[:40]


@pytest.mark.parametrize("stored,vartype,expected", ROUND_TRIPS, ids=_ids)
def test_every_value_type_round_trips(stored, vartype, expected):
    with sefta.Collection() as collection:
        collection.add_property("Value", stored, id=1)
        # Through the find, the element view and the serialized bytes.
        found = collection.properties["value"]
        (viewed,) = collection.properties.walk()
        copy = sefta.Collection.from_bytes(bytes(collection))
        (read_back,) = copy.properties.walk()
        for prop in (found, viewed, read_back):
            assert prop.vartype == vartype
            assert type(prop.value) is type(expected)
            assert prop.value == expected
            # Stored again with its own type, it gives the same bytes.
            again = sefta.Collection()
            again.add_property("Value", prop.typed, id=1)
            assert bytes(again) == bytes(collection)


def test_a_null_bstr_is_none_in_memory_and_empty_text_through_the_bytes():
    collection = sefta.Collection()
    collection.add_property("Null", sefta.Value(VT.BSTR, None), id=1)
    assert collection.properties["Null"].value is None
    assert collection.properties.walk()[0].value is None
    # The serialized form keeps no null text apart from the empty one.
    (read_back,) = sefta.Collection.from_bytes(bytes(collection)).properties.walk()
    assert read_back.vartype == VT.BSTR and read_back.value == ""


def test_far_dates_read_back_as_the_roundest_moment_of_their_double():
    # Near 1899-12-30 a double holds microseconds; in the year 9999 one
    # double spans about 40 of them, and the whole second is taken.
    far = dt.datetime(9999, 12, 31, 23, 59, 59)
    collection = sefta.Collection()
    collection.add_property("Far", far, id=1)
    collection.add_property("FarMs", dt.datetime(9000, 1, 1, 0, 0, 0, 250000), id=2)
    values = [p.value for p in collection.properties.walk()]
    assert values == [far, dt.datetime(9000, 1, 1, 0, 0, 0, 250000)]


def test_nan_round_trips_and_equal_values_compare_equal():
    collection = sefta.Collection()
    collection.add_property("N", float("nan"), id=1)
    prop = collection.properties["N"]
    assert prop.vartype == VT.R8 and math.isnan(prop.value)
    assert prop.typed == sefta.R8(float("nan"))
    assert sefta.I8(5) == sefta.I8(5) and sefta.I8(5) != sefta.I4(5)


@pytest.mark.parametrize(
    "value,error,text",
    [
        (b"\x00\x01", TypeError, "bytes cannot be stored"),
        (bytearray(b"x"), TypeError, "bytes cannot be stored"),
        (memoryview(b"x"), TypeError, "bytes cannot be stored"),
        ([1, 2], TypeError, "list has no VARIANT type"),
        (object(), TypeError, "object has no VARIANT type"),
        (1 + 2j, TypeError, "complex has no VARIANT type"),
        (2**63, OverflowError, "VT_I8"),
        (-(2**63) - 1, OverflowError, "VT_I8"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), ValueError, "no time zone"),
        (Decimal("0.00001"), ValueError, "4 decimals"),
        (Decimal("NaN"), ValueError, "VT_CY cannot hold"),
        (Decimal(2**63), OverflowError, "VT_CY"),
    ],
    ids=_ids,
)
def test_values_without_a_mapping_are_refused_clearly(value, error, text):
    collection = sefta.Collection()
    with pytest.raises(error, match=text):
        collection.add_property("X", value)
    assert len(collection) == 0


@pytest.mark.parametrize(
    "make,error",
    [
        (lambda: sefta.I1(128), OverflowError),
        (lambda: sefta.UI1(-1), OverflowError),
        (lambda: sefta.UI8(2**64), OverflowError),
        (lambda: sefta.I4(1.5), TypeError),
        (lambda: sefta.I4("1"), TypeError),
        (lambda: sefta.R4(1e39), OverflowError),
        (lambda: sefta.R8("1.0"), TypeError),
        (lambda: sefta.Value(VT.BOOL, 1), TypeError),
        (lambda: sefta.Value(VT.EMPTY, 0), TypeError),
        (lambda: sefta.Value(VT.BSTR, b"x"), TypeError),
        (lambda: sefta.Value(VT.DATE, "2024-01-01"), TypeError),
        (lambda: sefta.Value(0x2011, b"\x00"), TypeError),  # VT_ARRAY | VT_UI1
        (lambda: sefta.Value(VT.ERROR, 2**32), OverflowError),
    ],
)
def test_typed_values_check_their_range_where_they_are_written(make, error):
    with pytest.raises(error):
        make()


def test_dates_outside_datetime_are_reported_on_reading():
    collection = sefta.Collection()
    collection.add_property("Far", sefta.Value(VT.DATE, 1e9), id=1)
    collection.add_property("NaN", sefta.Value(VT.DATE, float("nan")), id=2)
    far, nan = collection.properties.walk()
    # The property is read; only its value has no datetime.
    assert far.vartype == VT.DATE and far.name == "Far"
    with pytest.raises(ValueError, match="outside the years"):
        far.value
    with pytest.raises(ValueError, match="no date"):
        nan.value
    assert "1000000000.0" in repr(far)
