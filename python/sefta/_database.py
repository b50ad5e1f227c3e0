"""Databases: records by kind and id, their listing, the check, batches."""

from __future__ import annotations

import contextlib
import ctypes
import enum
import os
import threading
import weakref
from ctypes import byref, c_uint32, c_void_p
from typing import Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _abi, _errors, _library
from ._collection import Collection
from ._objects import int64_argument


class Kind(enum.IntEnum):
    """Which record of an id (RecordKind)."""

    GROUP = 0
    USER = 1
    SLP_GROUP = 2

    @property
    def label(self) -> str:
        return {0: "group", 1: "user", 2: "slp-group"}[self.value]


class Record(NamedTuple):
    """A record of a database: its kind and id."""

    kind: Kind
    id: int


class Fault(NamedTuple):
    """A fault that the check found: about the storage (kind and id None)
    or about one record."""

    what: str  # "storage" or "record"
    kind: Optional[Kind]
    id: Optional[int]
    text: str


class CheckReport(NamedTuple):
    """What Database.check found: the faults (none for a sound database)
    and the number of records checked."""

    faults: List[Fault]
    records: int

    @property
    def ok(self) -> bool:
        return not self.faults


_OPEN_READ_WRITE = 1
_OPEN_READ_ONLY = 2


def _connect_text(target) -> bytes:
    if isinstance(target, bytes):
        raw = target
    elif isinstance(target, str):
        raw = target.encode("utf-8", "surrogateescape")
    elif isinstance(target, os.PathLike):
        raw = os.fsencode(target)
    else:
        raise TypeError(
            "open() takes a path or a connection text, not " + type(target).__name__
        )
    if b"\0" in raw:
        raise ValueError("the path or connection text holds a zero character")
    return raw


def _record_of(kind, id, user, group, slp_group) -> Tuple[Kind, int]:
    """The (kind, id) of the arguments: Kind and id, or exactly one of
    user=, group=, slp_group=."""
    named = [(k, v) for k, v in ((Kind.USER, user), (Kind.GROUP, group), (Kind.SLP_GROUP, slp_group)) if v is not None]
    if kind is not None:
        if named or id is None:
            raise TypeError("give (kind, id) or one of user=, group=, slp_group=")
        try:
            kind = Kind(kind)
        except ValueError:
            raise ValueError(f"{kind!r} is no record kind (0 group, 1 user, 2 slp group)") from None
        return kind, int64_argument(id, "id")
    if len(named) != 1 or id is not None:
        raise TypeError("give exactly one of user=, group=, slp_group= (or kind and id)")
    kind, value = named[0]
    return kind, int64_argument(value, "id")


class _OpenDatabases:
    """The package's open database handles.

    SeftaCloseDb closes the library's one database project, and with it
    every database of the process. So that closing (or dropping) one
    Database leaves the others working, a handle closed while others are
    open is only marked closed here; the library closes it together with
    the last one. Opens and closes hold one lock, so no open can come
    between the last close's check and its SeftaCloseDb; it is re-entrant
    because a finalizer may run while the thread holds it.
    """

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.handles: set = set()
        self.opening = 0

    def open(self, raw: bytes, mode: int, shown: str) -> int:
        with self.lock:
            self.opening += 1
            try:
                handle = c_void_p()
                _library.call(
                    "SeftaOpenDb", raw, mode, byref(handle), about=f"opening {shown!r}"
                )
                self.handles.add(handle.value)
                return handle.value
            finally:
                self.opening -= 1

    def close(self, handle: int, shown: str, quiet: bool = False) -> None:
        with self.lock:
            if handle not in self.handles:
                return
            self.handles.discard(handle)
            if self.handles or self.opening:
                return  # closed by the library with the last one
            if quiet:
                with _library.capture():
                    _library.function("SeftaCloseDb")(handle, 0)
            else:
                _library.call("SeftaCloseDb", handle, 0, about=f"closing {shown!r}")


_OPEN = _OpenDatabases()


def _close_handle(handle: int, shown: str) -> None:
    _OPEN.close(handle, shown, quiet=True)


class Database:
    """An open database (DbHandle): a file path for SQLite, or a
    postgresql:// URI. Use it in a with block, or close() it.

    The collections it loads are the caller's own and independent of it:
    they stay usable after the database is closed. Calls on a closed
    database raise ProgrammingError.
    """

    def __init__(self, target: Union[str, bytes, os.PathLike], read_only: bool = False) -> None:
        raw = _connect_text(target)
        self._shown = _library.mask_connect_info(raw.decode("utf-8", "surrogateescape"))
        self.read_only = bool(read_only)
        self._in_batch = False
        mode = _OPEN_READ_ONLY if read_only else _OPEN_READ_WRITE
        self._handle = _OPEN.open(raw, mode, self._shown)
        self._finalizer = weakref.finalize(self, _close_handle, self._handle, self._shown)

    @property
    def connect_info(self) -> str:
        """The path or connection text, with any password shown as ***."""
        return self._shown

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the database. Idempotent. A batch still open is abandoned.
        The library closes every database of the process at once
        (SeftaCloseDb), so it is called when the last open Database of the
        package closes; until then this one is only closed for Python."""
        if self._handle is None:
            return
        handle = self._handle
        try:
            if self._in_batch:
                self._in_batch = False
                _library.call("SeftaAbortBatch", handle, later=True, about="abandoning the batch")
        finally:
            self._handle = None
            self._finalizer.detach()
            _OPEN.close(handle, self._shown)

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _h(self) -> int:
        if self._handle is None:
            raise _errors.ProgrammingError(f"the database {self._shown!r} is closed")
        return self._handle

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else ("read-only" if self.read_only else "read-write")
        return f"<sefta.Database {self._shown!r} ({state})>"

    # ---- collections ----------------------------------------------------

    def load(self, kind=None, id=None, *, user=None, group=None, slp_group=None) -> Optional[Collection]:
        """The stored collection of a record, or None when the database holds
        no such record (SeftaTryLoadImpById): ``db.load(user=4711)``."""
        kind, id = _record_of(kind, id, user, group, slp_group)
        handle = c_void_p()
        status = _library.call(
            "SeftaTryLoadImpById", self._h(), byref(handle), kind, id,
            ok=(0, 8), later=True, about=f"loading {kind.label} {id}",
        )
        if status == 8:
            return None
        return Collection._from_handle(handle.value)

    def save(self, collection: Collection, kind=None, id=None, *, user=None, group=None, slp_group=None) -> None:
        """Serializes the collection and stores it as the record, replacing
        what was stored (SeftaSaveImpById)."""
        if not isinstance(collection, Collection):
            raise TypeError("save() stores a sefta.Collection; save_bytes() stores bytes")
        kind, id = _record_of(kind, id, user, group, slp_group)
        handle = self._h()
        with collection._lock:
            _library.call(
                "SeftaSaveImpById", handle, collection._h(), kind, id,
                about=f"saving {kind.label} {id}",
            )

    def delete(self, kind=None, id=None, *, user=None, group=None, slp_group=None) -> None:
        """Removes the record (SeftaDeleteById). The library answers a
        missing record as a failure: RepositoryFailure."""
        kind, id = _record_of(kind, id, user, group, slp_group)
        _library.call(
            "SeftaDeleteById", self._h(), None, 0, kind, id, 0,
            about=f"deleting {kind.label} {id}",
        )

    # ---- raw records ----------------------------------------------------

    def load_bytes(self, kind=None, id=None, *, user=None, group=None, slp_group=None) -> Optional[bytes]:
        """The stored bytes of a record, or None when there is no such
        record (SeftaTryLoadById)."""
        kind, id = _record_of(kind, id, user, group, slp_group)
        data, size = c_void_p(), c_uint32()
        status = _library.call(
            "SeftaTryLoadById", self._h(), byref(data), byref(size), kind, id,
            ok=(0, 8), later=True, about=f"loading {kind.label} {id}",
        )
        if status == 8:
            return None
        try:
            return ctypes.string_at(data.value, size.value)
        finally:
            _library.function("SeftaFree")(data.value, size.value)

    def save_bytes(self, data, kind=None, id=None, *, user=None, group=None, slp_group=None) -> None:
        """Stores bytes as the record (SeftaSaveById): normally a serialized
        collection (bytes(collection))."""
        raw = bytes(data)
        kind, id = _record_of(kind, id, user, group, slp_group)
        _library.call(
            "SeftaSaveById", self._h(), raw, len(raw), kind, id,
            about=f"saving {kind.label} {id}",
        )

    # ---- the whole database ---------------------------------------------

    def records(self) -> List[Record]:
        """Every record, in the order of kind, then id (SeftaForEachRecord)."""
        found: List[Record] = []

        def visit(context, kind, id, size):
            found.append(Record(Kind(kind), id))
            return 0

        visitor = _abi.RecordVisitor(visit)
        _library.call("SeftaForEachRecord", self._h(), visitor, None, about="listing the records")
        return found

    def __iter__(self) -> Iterator[Record]:
        return iter(self.records())

    def check(self) -> CheckReport:
        """Checks the storage and every record without changing anything
        (SeftaCheckDb)."""
        faults: List[Fault] = []

        def visit(context, fault_pointer):
            fault = fault_pointer.contents
            text = fault.text.decode("utf-8", "replace") if fault.text else ""
            if fault.what == _abi.FAULT_RECORD:
                faults.append(Fault("record", Kind(fault.kind), fault.id, text))
            else:
                faults.append(Fault("storage", None, None, text))
            return 0

        visitor = _abi.CheckVisitor(visit)
        count = c_uint32()
        _library.call(
            "SeftaCheckDb", self._h(), visitor, None, byref(count), about=f"checking {self._shown!r}"
        )
        return CheckReport(faults, count.value)

    @contextlib.contextmanager
    def batch(self):
        """One durable transaction for the saves and deletes of the block:
        committed when the block ends (SeftaCommitBatch), abandoned when it
        raises (SeftaAbortBatch), all or nothing."""
        handle = self._h()
        if self._in_batch:
            raise _errors.ProgrammingError("a batch is open on this database already; batches do not nest")
        _library.call("SeftaBeginBatch", handle, later=True, about="beginning a batch")
        self._in_batch = True
        try:
            yield self
        except BaseException as error:
            if self._in_batch:
                self._in_batch = False
                try:
                    _library.call(
                        "SeftaAbortBatch", self._h(), later=True, about="abandoning the batch"
                    )
                except _errors.Error as abort_error:
                    if hasattr(error, "add_note"):
                        error.add_note(f"and abandoning the batch failed: {abort_error}")
            raise
        else:
            if not self._in_batch:
                raise _errors.ProgrammingError(
                    "the database was closed inside the batch, which abandoned it"
                )
            self._in_batch = False
            _library.call("SeftaCommitBatch", self._h(), later=True, about="committing the batch")


def open(target: Union[str, bytes, os.PathLike], read_only: bool = False) -> Database:  # noqa: A001
    """Opens a database: a file path (created when missing, unless
    read_only), or a postgresql:// connection URI."""
    return Database(target, read_only=read_only)
