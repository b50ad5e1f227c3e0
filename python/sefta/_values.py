"""Property values: Python objects to VARIANTs and back.

| Python                    | VARIANT                    |
|---------------------------|----------------------------|
| None                      | VT_EMPTY                   |
| sefta.NULL                | VT_NULL                    |
| bool                      | VT_BOOL                    |
| int                       | VT_I4, or VT_I8 beyond 32 bits |
| float                     | VT_R8                      |
| str                       | VT_BSTR                    |
| datetime.datetime / date  | VT_DATE (OLE Automation date) |
| decimal.Decimal           | VT_CY                      |
| sefta.Value(vt, x)        | exactly that type          |

Reading gives the same mapping back; the other integer types give int,
VT_R4 float, VT_ERROR its code as int. bytes have no mapping: the library
stores no arrays (variant.h), so they are refused with TypeError.
"""

from __future__ import annotations

import ctypes
import datetime as _dt
import decimal
import enum
import math
import operator
import struct
from typing import Any, Tuple

from . import _abi, _library


class VT(enum.IntEnum):
    """The VARIANT types (variant.h's VARENUM) that properties hold."""

    EMPTY = 0
    NULL = 1
    I2 = 2
    I4 = 3
    R4 = 4
    R8 = 5
    CY = 6
    DATE = 7
    BSTR = 8
    ERROR = 10
    BOOL = 11
    I1 = 16
    UI1 = 17
    UI2 = 18
    UI4 = 19
    I8 = 20
    UI8 = 21
    INT = 22
    UINT = 23


class _Null:
    """VT_NULL: a value that is explicitly null (None is VT_EMPTY)."""

    _instance = None

    def __new__(cls):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "sefta.NULL"

    def __reduce__(self):
        return (_Null, ())


NULL = _Null()

# (lowest, highest) of each integer type; VT_ERROR also takes the unsigned
# bit pattern (0x80004005).
_INTEGER_RANGES = {
    VT.I1: (-(2**7), 2**7 - 1),
    VT.I2: (-(2**15), 2**15 - 1),
    VT.I4: (-(2**31), 2**31 - 1),
    VT.INT: (-(2**31), 2**31 - 1),
    VT.I8: (-(2**63), 2**63 - 1),
    VT.UI1: (0, 2**8 - 1),
    VT.UI2: (0, 2**16 - 1),
    VT.UI4: (0, 2**32 - 1),
    VT.UINT: (0, 2**32 - 1),
    VT.UI8: (0, 2**64 - 1),
    VT.ERROR: (-(2**31), 2**32 - 1),
}
_INTEGER_FIELDS = {
    VT.I2: "iVal",
    VT.I4: "lVal",
    VT.INT: "intVal",
    VT.I8: "llVal",
    VT.UI1: "bVal",
    VT.UI2: "uiVal",
    VT.UI4: "ulVal",
    VT.UINT: "uintVal",
    VT.UI8: "ullVal",
    VT.ERROR: "scode",
}
_CY_SCALE = 10_000
_FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]

# OLE Automation dates: days since 1899-12-30; before it the time of day
# counts away from zero (-1.25 is 1899-12-29 06:00).
OLE_EPOCH = _dt.datetime(1899, 12, 30)
_MICROSECONDS_PER_DAY = 86_400_000_000


class Value:
    """A value with the VARIANT type chosen: ``sefta.Value(sefta.VT.UI2, 5)``.

    The shorthands ``sefta.I8(5)``, ``sefta.UI1(255)``, ``sefta.R4(0.5)``, ...
    make the same. A Property's ``typed`` gives its value this way, so that
    it can be stored again with its own type.
    """

    __slots__ = ("vartype", "value")

    def __init__(self, vartype: int, value: Any = None) -> None:
        try:
            vt = VT(vartype)
        except ValueError:
            raise TypeError(
                f"VARIANT type {vartype!r} is not one a property can hold "
                "(variant.h lists them; arrays and references are refused)"
            ) from None
        object.__setattr__(self, "vartype", vt)
        object.__setattr__(self, "value", value)
        # Checked now, so a bad value fails where it was written.
        _check(vt, value)

    def __setattr__(self, name, value):
        raise AttributeError("sefta.Value is immutable")

    def __eq__(self, other):
        if not isinstance(other, Value):
            return NotImplemented
        return (self.vartype, comparable(self.value)) == (other.vartype, comparable(other.value))

    def __hash__(self):
        return hash((self.vartype, comparable(self.value)))

    def __repr__(self) -> str:
        return f"sefta.Value(VT.{self.vartype.name}, {self.value!r})"

    def __reduce__(self):
        return (Value, (int(self.vartype), self.value))


def comparable(value):
    # NaN equals itself here, so equal stored values compare equal.
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    return value


def _shorthand(vt: VT):
    def make(value):
        return Value(vt, value)

    make.__name__ = make.__qualname__ = vt.name
    make.__doc__ = f"A value stored as VT_{vt.name}."
    return make


I1, I2, I4, I8 = (_shorthand(vt) for vt in (VT.I1, VT.I2, VT.I4, VT.I8))
UI1, UI2, UI4, UI8 = (_shorthand(vt) for vt in (VT.UI1, VT.UI2, VT.UI4, VT.UI8))
R4, R8 = _shorthand(VT.R4), _shorthand(VT.R8)


def natural_type(value: Any) -> Tuple[VT, Any]:
    """The VARIANT type a plain Python value is stored as."""
    if isinstance(value, Value):
        return value.vartype, value.value
    if value is None:
        return VT.EMPTY, None
    if value is NULL:
        return VT.NULL, None
    if isinstance(value, bool):
        return VT.BOOL, value
    if isinstance(value, int):
        low, high = _INTEGER_RANGES[VT.I4]
        if low <= value <= high:
            return VT.I4, value
        low, high = _INTEGER_RANGES[VT.I8]
        if low <= value <= high:
            return VT.I8, value
        raise OverflowError(
            f"{value} is outside the 64-bit range of VT_I8; "
            "store it as sefta.UI8(...) or as text"
        )
    if isinstance(value, float):
        return VT.R8, value
    if isinstance(value, str):
        return VT.BSTR, value
    if isinstance(value, (_dt.datetime, _dt.date)):
        return VT.DATE, value
    if isinstance(value, decimal.Decimal):
        return VT.CY, value
    if isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(
            "bytes cannot be stored: the library's properties hold no "
            "binary or array type (VT_ARRAY | VT_UI1 is refused, variant.h); "
            "store the bytes as text, e.g. base64.b64encode(data).decode()"
        )
    raise TypeError(
        f"a {type(value).__name__} has no VARIANT type; a property holds "
        "None, sefta.NULL, bool, int, float, str, datetime, Decimal or "
        "sefta.Value(vt, ...)"
    )


def _integer(vt: VT, value: Any) -> int:
    if isinstance(value, float):
        raise TypeError(f"VT_{vt.name} takes a whole number, not a float")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(
            f"VT_{vt.name} takes an int, not {type(value).__name__}"
        ) from None
    low, high = _INTEGER_RANGES[vt]
    if not low <= number <= high:
        raise OverflowError(f"{number} is outside the range of VT_{vt.name} ({low} to {high})")
    return number


def _check(vt: VT, value: Any) -> None:
    """Raises TypeError / ValueError / OverflowError when `value` cannot be
    stored as `vt`."""
    if vt in (VT.EMPTY, VT.NULL):
        if value is not None and value is not NULL:
            raise TypeError(f"VT_{vt.name} carries no value, got {value!r}")
    elif vt in _INTEGER_RANGES:
        _integer(vt, value)
    elif vt in (VT.R4, VT.R8):
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(f"VT_{vt.name} takes a float, not {type(value).__name__}")
        if vt == VT.R4 and math.isfinite(value) and abs(value) > _FLOAT32_MAX:
            raise OverflowError(f"{value} is beyond the range of VT_R4")
    elif vt == VT.BOOL:
        if not isinstance(value, bool):
            raise TypeError(f"VT_BOOL takes True or False, not {value!r}")
    elif vt == VT.BSTR:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"VT_BSTR takes a str (or None for a null BSTR), not {type(value).__name__}")
    elif vt == VT.DATE:
        if isinstance(value, (_dt.datetime, _dt.date)):
            datetime_to_ole(value)
        elif not isinstance(value, (int, float)) or isinstance(value, bool):
            raise TypeError(
                "VT_DATE takes a datetime, a date, or the OLE day number as a float"
            )
    elif vt == VT.CY:
        _currency(value)


def _currency(value: Any) -> int:
    """The VT_CY integer (amount times 10 000) of a Decimal or int."""
    if isinstance(value, bool) or not isinstance(value, (int, decimal.Decimal)):
        raise TypeError(f"VT_CY takes a Decimal or an int, not {type(value).__name__}")
    amount = decimal.Decimal(value)
    if not amount.is_finite():
        raise ValueError(f"VT_CY cannot hold {amount}")
    scaled = amount.scaleb(4)
    if scaled != scaled.to_integral_value():
        raise ValueError(f"{amount} has more than the 4 decimals of VT_CY")
    units = int(scaled)
    if not -(2**63) <= units <= 2**63 - 1:
        raise OverflowError(f"{amount} is outside the range of VT_CY")
    return units


def datetime_to_ole(moment: Any) -> float:
    """The OLE Automation date of a naive datetime (or date, at midnight)."""
    if isinstance(moment, _dt.datetime):
        if moment.tzinfo is not None and moment.utcoffset() is not None:
            raise ValueError(
                "an OLE Automation date has no time zone: give a naive "
                "datetime (for example moment.astimezone(tz).replace(tzinfo=None))"
            )
        moment = moment.replace(tzinfo=None)
    else:
        moment = _dt.datetime.combine(moment, _dt.time())
    delta = moment - OLE_EPOCH
    fraction = (delta.seconds * 1_000_000 + delta.microseconds) / _MICROSECONDS_PER_DAY
    if delta.days >= 0:
        return delta.days + fraction
    return delta.days - fraction


def ole_to_datetime(days: float) -> _dt.datetime:
    """The naive datetime of an OLE Automation date, to the microsecond."""
    if not math.isfinite(days):
        raise ValueError(f"the VT_DATE value {days!r} is no date")
    whole = math.trunc(days)
    microseconds = round(abs(days - whole) * _MICROSECONDS_PER_DAY)
    try:
        moment = OLE_EPOCH + _dt.timedelta(days=whole, microseconds=microseconds)
    except OverflowError:
        raise ValueError(
            f"the VT_DATE value {days!r} is outside the years 1 to 9999 "
            "that datetime holds"
        ) from None
    # A double holds a date to the microsecond only within about 180 years
    # of 1899-12-30; further out several microseconds give the same double.
    # Of those, the roundest is taken (a whole second, then milliseconds,
    # ...), so a datetime in whole seconds always reads back as it was.
    second = moment.replace(microsecond=0)
    for unit in (1_000_000, 1_000):
        try:
            rounded = second + _dt.timedelta(
                microseconds=round(moment.microsecond / unit) * unit
            )
        except OverflowError:
            continue
        if rounded != moment and datetime_to_ole(rounded) == days:
            return rounded
    return moment


class Variant:
    """A VARIANT filled from a Python value, for one call: use it in a with
    block, which releases what the VARIANT owns (its BSTR) on the way out."""

    __slots__ = ("variant",)

    def __init__(self, value: Any) -> None:
        self.variant = _abi.VARIANT()
        vt, payload = natural_type(value)
        _check(vt, payload)
        _fill(self.variant, vt, payload)

    def __enter__(self):
        return self.variant

    def __exit__(self, *exc):
        clear(self.variant)


def clear(variant: _abi.VARIANT) -> None:
    _library.function("VariantClear")(ctypes.byref(variant))


def _fill(v: _abi.VARIANT, vt: VT, value: Any) -> None:
    v.vt = int(vt)
    if vt in (VT.EMPTY, VT.NULL):
        return
    if vt == VT.I1:
        v.cVal = (_integer(vt, value) & 0xFF).to_bytes(1, "little")
    elif vt == VT.ERROR:
        # The unsigned bit pattern of a code is taken as its signed value.
        number = _integer(vt, value)
        v.scode = number - 2**32 if number >= 2**31 else number
    elif vt in _INTEGER_FIELDS:
        setattr(v, _INTEGER_FIELDS[vt], _integer(vt, value))
    elif vt == VT.R4:
        v.fltVal = float(value)
    elif vt == VT.R8:
        v.dblVal = float(value)
    elif vt == VT.BOOL:
        v.boolVal = -1 if value else 0
    elif vt == VT.DATE:
        v.date = (
            datetime_to_ole(value)
            if isinstance(value, (_dt.datetime, _dt.date))
            else float(value)
        )
    elif vt == VT.CY:
        v.cyVal.int64 = _currency(value)
    elif vt == VT.BSTR:
        v.bstrVal = _bstr(value)


def _bstr(text) -> int:
    """A new BSTR of the library's, holding `text` (None: a null BSTR)."""
    if text is None:
        return None
    units = ctypes.create_unicode_buffer(text, len(text) + 1)
    length = len(units) - 1
    bstr = _library.function("SysAllocStringLen")(units, length)
    if not bstr:
        raise MemoryError("SysAllocStringLen: no memory for the text")
    return bstr


def read(v: _abi.VARIANT) -> Tuple[int, Any]:
    """(type, raw value) copied out of a VARIANT that the library filled:
    the raw value is what Stored.value turns into a Python value."""
    vt = v.vt
    if vt in (VT.EMPTY, VT.NULL):
        return vt, None
    if vt == VT.I1:
        return vt, int.from_bytes(v.cVal, "little", signed=True)
    if vt in _INTEGER_FIELDS:
        return vt, getattr(v, _INTEGER_FIELDS[vt])
    if vt == VT.R4:
        return vt, v.fltVal
    if vt == VT.R8:
        return vt, v.dblVal
    if vt == VT.BOOL:
        return vt, v.boolVal
    if vt == VT.DATE:
        return vt, v.date
    if vt == VT.CY:
        return vt, v.cyVal.int64
    if vt == VT.BSTR:
        return vt, _read_bstr(v.bstrVal)
    return vt, None


def _read_bstr(bstr):
    if not bstr:
        return None
    length = _library.function("SysStringLen")(bstr)
    try:
        return ctypes.wstring_at(bstr, length)
    except ValueError:
        # A unit that is no Unicode character: surrogates are kept as lone
        # surrogates; beyond U+10FFFF there is no str to give.
        units = (ctypes.c_uint32 * length).from_address(bstr)
        if any(unit > 0x10FFFF for unit in units):
            raise ValueError("the VT_BSTR holds a unit beyond U+10FFFF") from None
        return "".join(map(chr, units))


def to_python(vt: int, raw: Any) -> Any:
    """The Python value of a (type, raw value) pair that `read` gave."""
    if vt == VT.EMPTY:
        return None
    if vt == VT.NULL:
        return NULL
    if vt == VT.BOOL:
        return raw != 0
    if vt == VT.DATE:
        return ole_to_datetime(raw)
    if vt == VT.CY:
        return decimal.Decimal(raw).scaleb(-4)
    if vt in _INTEGER_RANGES or vt in (VT.I1, VT.R4, VT.R8, VT.BSTR):
        return raw
    raise TypeError(f"the VARIANT type 0x{vt:04X} has no Python mapping")


def known_type(vt: int):
    """The VT member of a type, or the number itself for another type."""
    try:
        return VT(vt)
    except ValueError:
        return vt


def type_name(vt: int) -> str:
    try:
        return f"VT_{VT(vt).name}"
    except ValueError:
        return f"0x{vt:04X}"
