"""The C interface of libsefta as ctypes sees it.

Every type here is declared exactly as include/sefta/sefta.h, variant.h and
debug.h declare it for Linux (LP64: long and pointers are 64 bits, wchar_t
is 32 bits), and every function the package calls has its prototype in
PROTOTYPES, so ctypes converts and checks each argument. The layout test
(python/tests/test_values.py) holds the structures to the sizes and offsets
the C compiler gives them.
"""

from __future__ import annotations

import ctypes
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    Union,
    c_char,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_int16,
    c_int32,
    c_int64,
    c_uint,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
    c_wchar_p,
)

SeftaStatus = c_uint16
RecordKind = c_uint8
ImpHandle = c_void_p
DbHandle = c_void_p
VARTYPE = c_uint16

# The documented sizes of variant.h: "24 bytes in all on 64-bit platforms",
# the type and three reserved 16-bit words before the union.
VARIANT_SIZE = 24
VARIANT_UNION_OFFSET = 8
# SEFTA_CATEGORY_CHARS: the wide characters of a find's category buffer.
CATEGORY_CHARS = 250


class _CYParts(Structure):
    _fields_ = [("Lo", c_uint32), ("Hi", c_int32)]


class CY(Union):
    """variant.h's tagCY: a 64-bit integer scaled by 10 000."""

    _anonymous_ = ("_parts",)
    _fields_ = [("_parts", _CYParts), ("int64", c_int64)]


class _Record(Structure):
    _fields_ = [("pvRecord", c_void_p), ("pRecInfo", c_void_p)]


class _VariantValue(Union):
    # The members of variant.h's union, in its order and with its types.
    _fields_ = [
        ("llVal", c_int64),
        ("lVal", c_int32),
        ("bVal", c_uint8),
        ("iVal", c_int16),
        ("fltVal", c_float),
        ("dblVal", c_double),
        ("boolVal", c_int16),
        ("scode", c_int32),
        ("cyVal", CY),
        ("date", c_double),
        ("bstrVal", c_void_p),
        ("byref", c_void_p),
        ("cVal", c_char),
        ("uiVal", c_uint16),
        ("ulVal", c_uint32),
        ("ullVal", c_uint64),
        ("intVal", c_int),
        ("uintVal", c_uint),
        ("brecVal", _Record),
    ]


class VARIANT(Structure):
    """variant.h's tagVARIANT (the Windows x64 layout)."""

    _anonymous_ = ("_value",)
    _fields_ = [
        ("vt", VARTYPE),
        ("wReserved1", c_uint16),
        ("wReserved2", c_uint16),
        ("wReserved3", c_uint16),
        ("_value", _VariantValue),
    ]


class SeftaObjectView(Structure):
    """One object or appended buffer of SeftaForEachObject."""

    _fields_ = [
        ("element", c_uint32),
        ("member", c_uint32),
        ("what", c_int),
        ("id", c_int64),
        ("name", c_char_p),
        ("value", POINTER(VARIANT)),
        ("flags", c_int32),
        ("category", c_wchar_p),
        ("level", c_int32),
        ("workstation", c_char_p),
        ("folder", c_char_p),
        ("data", c_void_p),
        ("size", c_uint32),
    ]


class SeftaCheckFault(Structure):
    """One fault that SeftaCheckDb found."""

    _fields_ = [
        ("what", c_int),
        ("kind", RecordKind),
        ("id", c_int64),
        ("text", c_char_p),
    ]


VIEW_PROPERTY = 1
VIEW_RESOURCE = 2
VIEW_BUFFER = 3
VIEW_OTHER = 4

FAULT_STORAGE = 1
FAULT_RECORD = 2

# Callbacks. Each returns what its C type returns.
MergeCallback = CFUNCTYPE(SeftaStatus, POINTER(c_char_p), POINTER(c_int32), c_uint32)
RecordVisitor = CFUNCTYPE(c_int, c_void_p, RecordKind, c_int64, c_uint32)
CheckVisitor = CFUNCTYPE(c_int, c_void_p, POINTER(SeftaCheckFault))
ObjectVisitor = CFUNCTYPE(c_int, c_void_p, POINTER(SeftaObjectView))
MessageSink = CFUNCTYPE(None, c_void_p, c_int, c_int, c_int, c_char_p)

_P = POINTER
_VP = _P(VARIANT)

# name: (restype, argtypes). Only what the package calls.
PROTOTYPES = {
    # Collections.
    "SeftaImpCreateImpHandle": (ImpHandle, []),
    "SeftaImpDeleteImpHandle": (SeftaStatus, [ImpHandle]),
    "SeftaImpSetMergeCallback": (SeftaStatus, [ImpHandle, MergeCallback, c_uint32]),
    # Properties.
    "SeftaAddProperty": (SeftaStatus, [ImpHandle, c_int64, c_char_p, _VP, c_uint32]),
    "SeftaAddPropertyEx1": (
        SeftaStatus,
        [ImpHandle, c_int64, c_char_p, _VP, c_uint32, c_wchar_p],
    ),
    "SeftaFindPropEx1": (
        SeftaStatus,
        [ImpHandle, _P(c_char_p), _P(c_int64), _VP, c_uint32, _P(c_int32), c_wchar_p],
    ),
    # Resources.
    "SeftaAddResEx": (
        SeftaStatus,
        [ImpHandle, c_int64, c_char_p, c_char_p, c_char_p, c_uint32, c_uint32],
    ),
    "SeftaFindRes": (
        SeftaStatus,
        [ImpHandle, _P(c_char_p), _P(c_int64), c_char_p, _P(c_int32), c_uint32],
    ),
    "SeftaFindResByFolder": (
        SeftaStatus,
        [ImpHandle, _P(c_char_p), _P(c_int64), c_char_p, _P(c_int32), c_uint32],
    ),
    # Removal.
    "SeftaRemoveProp": (SeftaStatus, [ImpHandle, c_int64, c_char_p, c_uint32]),
    "SeftaRemoveRes": (SeftaStatus, [ImpHandle, c_int64, c_char_p, c_char_p, c_uint32]),
    # Iteration and counting.
    "SeftaGetNextPropEx1": (
        SeftaStatus,
        [ImpHandle, _P(c_void_p), _P(c_char_p), _P(c_int64), _VP, c_uint32,
         _P(c_int32), _P(c_void_p)],
    ),
    "SeftaGetNextRes": (
        SeftaStatus,
        [ImpHandle, _P(c_void_p), _P(c_int64), _P(c_char_p), _P(c_char_p), _P(c_int32)],
    ),
    "SeftaFreeIterator": (SeftaStatus, [_P(c_void_p)]),
    "SeftaGetNumOfProp": (SeftaStatus, [ImpHandle, _P(c_uint32)]),
    "SeftaForEachObject": (SeftaStatus, [ImpHandle, ObjectVisitor, c_void_p]),
    # Serialization.
    "SeftaSerialize": (SeftaStatus, [ImpHandle, _P(c_void_p), _P(c_uint32)]),
    "SeftaFree": (SeftaStatus, [c_void_p, c_uint32]),
    "SeftaFreeW": (SeftaStatus, [c_void_p]),
    "SeftaDeserialize": (SeftaStatus, [c_char_p, c_uint32, _P(ImpHandle)]),
    "SeftaAppend": (SeftaStatus, [ImpHandle, c_void_p, c_uint32, c_uint32]),
    "SeftaAppendImp": (SeftaStatus, [ImpHandle, ImpHandle, c_uint32]),
    # Database.
    "SeftaOpenDb": (SeftaStatus, [c_char_p, c_uint8, _P(DbHandle)]),
    "SeftaCloseDb": (SeftaStatus, [DbHandle, c_uint32]),
    "SeftaSaveById": (SeftaStatus, [DbHandle, c_void_p, c_uint32, RecordKind, c_int64]),
    "SeftaDeleteById": (
        SeftaStatus,
        [DbHandle, c_void_p, c_uint32, RecordKind, c_int64, c_uint32],
    ),
    "SeftaSaveImpById": (SeftaStatus, [DbHandle, ImpHandle, RecordKind, c_int64]),
    "SeftaForEachRecord": (SeftaStatus, [DbHandle, RecordVisitor, c_void_p]),
    "SeftaCheckDb": (SeftaStatus, [DbHandle, CheckVisitor, c_void_p, _P(c_uint32)]),
    "SeftaMaskConnectInfo": (SeftaStatus, [c_char_p, c_void_p, _P(c_uint32)]),
    # Messages.
    "SeftaSetMessageSink": (None, [MessageSink, c_void_p]),
    # VARIANT and BSTR (the library's own on Linux).
    "VariantInit": (None, [_VP]),
    "VariantClear": (c_int32, [_VP]),
    "SysAllocStringLen": (c_void_p, [c_void_p, c_uint]),
    "SysStringLen": (c_uint, [c_void_p]),
}

# Functions that a library may not have yet: looked up on first use, so that
# the rest of the package works with a library without them.
LATER_PROTOTYPES = {
    "SeftaTryLoadImpById": (SeftaStatus, [DbHandle, _P(ImpHandle), RecordKind, c_int64]),
    "SeftaTryLoadById": (
        SeftaStatus,
        [DbHandle, _P(c_void_p), _P(c_uint32), RecordKind, c_int64],
    ),
    "SeftaBeginBatch": (SeftaStatus, [DbHandle]),
    "SeftaCommitBatch": (SeftaStatus, [DbHandle]),
    "SeftaAbortBatch": (SeftaStatus, [DbHandle]),
}


def declare(function, prototype) -> None:
    """Gives a ctypes function its result and argument types."""
    function.restype, function.argtypes = prototype[0], list(prototype[1])


def sizes() -> dict:
    """Sizes and offsets of the declared structures, as the layout test
    compares them with the C compiler's."""
    out = {
        "sizeof(VARIANT)": ctypes.sizeof(VARIANT),
        "offsetof(VARIANT, vt)": VARIANT.vt.offset,
        "sizeof(CY)": ctypes.sizeof(CY),
        "sizeof(SeftaObjectView)": ctypes.sizeof(SeftaObjectView),
        "sizeof(SeftaCheckFault)": ctypes.sizeof(SeftaCheckFault),
    }
    union_offset = VARIANT._value.offset
    for name, _ in _VariantValue._fields_:
        out[f"offsetof(VARIANT, {name})"] = union_offset + getattr(_VariantValue, name).offset
    for name, _ in SeftaObjectView._fields_:
        out[f"offsetof(SeftaObjectView, {name})"] = getattr(SeftaObjectView, name).offset
    for name, _ in SeftaCheckFault._fields_:
        out[f"offsetof(SeftaCheckFault, {name})"] = getattr(SeftaCheckFault, name).offset
    return out
