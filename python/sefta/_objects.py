"""What a collection holds, as Python objects: properties, resources,
appended buffers; the add modes and search bits; the texts and numbers
handed to the library."""

from __future__ import annotations

import ctypes
import enum
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

from . import _abi, _values

if TYPE_CHECKING:
    from ._collection import Collection

# A property whose Flags hold 0x400 in bits 8-11 is hidden (sefta.h).
PROP_HIDDEN = 0x400
HIDDEN_MASK = 0xF00
MODE_MASK = 0xF
INT64_RANGE = (-(2**63), 2**63 - 1)
_ASCII_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


class AddMode(enum.IntEnum):
    """What an add does when an object of that name (or key) exists:
    bits 0-3 of the flags word (SEFTA_ADD_*; sefta.h has the rules)."""

    BESIDE = 0  # add beside (every mode not named below does the same)
    JOIN = 1  # properties: join the element; resources: merge (callback)
    EXCLUSIVE = 2  # refuse: AlreadyExists
    OVERRIDE = 3  # properties: replace; resources: new level, else join
    APPEND = 4  # join the element / group
    SEPARATE = 5  # add beside (resources: without a lookup)
    KEEP = 7  # properties: keep the old one; resources: merge (callback)


class Search(enum.IntFlag):
    """What a lookup compares: bits 4-7 of a flags word."""

    NONE = 0
    NAME = 0x10
    ID = 0x20
    NAME_ALT = 0x40  # by name, hidden properties included


def fold_name(name: str) -> str:
    """ASCII letters in lower case, as the library compares names."""
    return name.translate(_ASCII_LOWER)


def library_text(value: Optional[str], what: str) -> Optional[bytes]:
    """A name, workstation or folder as the library's zero-terminated
    UTF-8 text (None stays null)."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"the {what} must be a str, not {type(value).__name__}")
    raw = value.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise ValueError(f"the {what} {value!r} holds a zero character")
    return raw


def python_text(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


def int64_argument(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"the {what} must be an int, not {type(value).__name__}")
    if not INT64_RANGE[0] <= value <= INT64_RANGE[1]:
        raise OverflowError(f"the {what} {value} is outside the signed 64-bit range")
    return value


def flags_word(mode: int, search: int = 0, flags: int = 0) -> int:
    mode = int(mode)
    if not 0 <= mode <= MODE_MASK:
        raise ValueError(f"the add mode {mode} is not 0-15")
    if isinstance(flags, bool) or not isinstance(flags, int):
        raise TypeError("flags must be an int")
    if flags & MODE_MASK:
        raise ValueError("bits 0-3 of flags are the add mode: give it as mode=")
    word = mode | int(search) | flags
    if not 0 <= word <= 0xFFFFFFFF:
        raise OverflowError(f"the flags word 0x{word:X} does not fit in 32 bits")
    return word


class Property:
    """One property: id, name, value, flags, category.

    ``value`` is the Python value (sefta.Value's table); ``vartype`` its
    VARIANT type and ``typed`` both together, to store it again unchanged.
    ``element`` and ``member`` place it in the collection (None for what a
    find delivers).
    """

    __slots__ = ("id", "name", "vartype", "_raw", "flags", "category", "element", "member")

    def __init__(self, id, name, vartype, raw, flags, category, element=None, member=None):
        self.id = id
        self.name = name
        self.vartype = _values.known_type(vartype)
        self._raw = raw
        self.flags = flags
        self.category = category
        self.element = element
        self.member = member

    @property
    def value(self) -> Any:
        return _values.to_python(self.vartype, self._raw)

    @property
    def typed(self) -> _values.Value:
        return _values.Value(self.vartype, self.value)

    @property
    def type_name(self) -> str:
        """The VARIANT type's name: "VT_BSTR"."""
        return _values.type_name(self.vartype)

    @property
    def hidden(self) -> bool:
        return (self.flags & HIDDEN_MASK) == PROP_HIDDEN

    def _key(self):
        return (self.id, self.name, int(self.vartype), _values.comparable(self._raw), self.flags, self.category)

    def __eq__(self, other):
        if not isinstance(other, Property):
            return NotImplemented
        return self._key() == other._key()

    __hash__ = None

    def __repr__(self) -> str:
        try:
            shown = repr(self.value)
        except (TypeError, ValueError):
            shown = f"<{self.type_name} {self._raw!r}>"
        return (
            f"Property(id={self.id}, name={self.name!r}, value={shown}, "
            f"vartype={self.type_name}, flags=0x{self.flags & 0xFFFFFFFF:X}, "
            f"category={self.category!r})"
        )


class Resource:
    """One resource: id, name, workstation, level, folder.

    A find delivers the id and the level of the member it matched, and the
    name; the workstation and the folder are those searched by (None when
    the group's first member was asked for). Everything else (iteration)
    gives every item as stored, None for an unset one.
    """

    __slots__ = ("id", "name", "workstation", "level", "folder", "element", "member")

    def __init__(self, id, name, workstation, level, folder, element=None, member=None):
        self.id = id
        self.name = name
        self.workstation = workstation
        self.level = level
        self.folder = folder
        self.element = element
        self.member = member

    def _key(self):
        return (self.id, self.name, self.workstation, self.level, self.folder)

    def __eq__(self, other):
        if not isinstance(other, Resource):
            return NotImplemented
        return self._key() == other._key()

    __hash__ = None

    def __repr__(self) -> str:
        return (
            f"Resource(id={self.id}, name={self.name!r}, workstation={self.workstation!r}, "
            f"level={self.level}, folder={self.folder!r})"
        )


class AppendedBuffer(NamedTuple):
    """An appended buffer (SeftaAppend), unread: a serialized collection."""

    element: int
    data: bytes

    def collection(self) -> "Collection":
        """The buffer read into a new collection."""
        from ._collection import Collection

        return Collection.from_bytes(self.data)


class OtherObject(NamedTuple):
    """An object of a class that is neither property nor resource."""

    element: int
    member: int


class MergeEntry(NamedTuple):
    """A workstation and level the merge callback is offered."""

    workstation: Optional[str]
    level: int


def from_view(view: _abi.SeftaObjectView):
    if view.what == _abi.VIEW_PROPERTY:
        vt, value = _values.read(view.value.contents) if view.value else (0, None)
        return Property(
            view.id, python_text(view.name), vt, value, view.flags, view.category,
            view.element, view.member,
        )
    if view.what == _abi.VIEW_RESOURCE:
        return Resource(
            view.id, python_text(view.name), python_text(view.workstation), view.level,
            python_text(view.folder), view.element, view.member,
        )
    if view.what == _abi.VIEW_BUFFER:
        return AppendedBuffer(view.element, ctypes.string_at(view.data, view.size))
    return OtherObject(view.element, view.member)
