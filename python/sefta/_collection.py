"""Collections: properties, resources, bytes, appending and expanding."""

from __future__ import annotations

import ctypes
import threading
import weakref
from collections.abc import MutableMapping
from ctypes import byref, c_char_p, c_int32, c_int64, c_uint32, c_void_p
from typing import Any, Callable, Iterator, List, Optional, Union

from . import _abi, _errors, _library, _values
from ._objects import (
    INT64_RANGE,
    MODE_MASK,
    AddMode,
    AppendedBuffer,
    MergeEntry,
    Property,
    Resource,
    Search,
    flags_word,
    fold_name,
    from_view,
    int64_argument,
    library_text,
    python_text,
)


def _delete_handle(handle: int) -> None:
    with _library.capture():
        _library.function("SeftaImpDeleteImpHandle")(handle)


class Collection:
    """A collection of properties and resources (an ImpHandle).

    ``Collection()`` makes an empty one; ``Collection.from_bytes(data)``
    reads a serialized one; a database's ``load`` hands out stored ones. The
    collection is released by ``close()``, at the end of a with block, or
    when the object goes. One collection must not be used by two threads at
    once in the library; the object takes a lock of its own around every
    call, so it may be shared.
    """

    def __init__(self) -> None:
        with _library.capture() as messages:
            handle = _library.function("SeftaImpCreateImpHandle")()
        if not handle:
            raise _errors.OperationFailed(
                "SeftaImpCreateImpHandle: the collection cannot be made "
                "(the library's repository project does not open, or memory is short)",
                status=2,
                function="SeftaImpCreateImpHandle",
                messages=messages,
            )
        self._adopt(handle)

    @classmethod
    def _from_handle(cls, handle: int) -> "Collection":
        collection = cls.__new__(cls)
        collection._adopt(handle)
        return collection

    def _adopt(self, handle: int) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, _delete_handle, handle)
        self._lock = threading.RLock()
        self._merge = None  # (Python callable, C callback)
        self._merge_error: Optional[BaseException] = None
        self._merge_texts: List[bytes] = []

    # ---- lifetime -------------------------------------------------------

    def close(self) -> None:
        """Releases the collection with everything it holds. Idempotent."""
        with self._lock:
            if self._handle is not None:
                self._handle = None
                self._finalizer()

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Collection":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _h(self) -> int:
        if self._handle is None:
            raise _errors.ProgrammingError("the collection is closed")
        return self._handle

    # ---- bytes ----------------------------------------------------------

    @classmethod
    def from_bytes(cls, data) -> "Collection":
        """Reads a serialized collection (SeftaDeserialize) into a new one."""
        raw = bytes(data)
        buffer = ctypes.create_string_buffer(raw, len(raw))
        handle = c_void_p()
        _library.call(
            "SeftaDeserialize", buffer, len(raw), byref(handle), about="reading the bytes"
        )
        return cls._from_handle(handle.value)

    def __bytes__(self) -> bytes:
        """The serialized collection (SeftaSerialize)."""
        with self._lock:
            buffer, size = self._serialize()
            try:
                return ctypes.string_at(buffer, size)
            finally:
                _library.function("SeftaFree")(buffer, size)

    def _serialize(self):
        """A new library buffer of the serialized collection: (address, size)."""
        buffer, size = c_void_p(), c_uint32()
        _library.call("SeftaSerialize", self._h(), byref(buffer), byref(size))
        return buffer.value, size.value

    def copy(self) -> "Collection":
        """An independent copy (through the bytes)."""
        return Collection.from_bytes(bytes(self))

    # ---- content --------------------------------------------------------

    @property
    def properties(self) -> "Properties":
        """The properties by name (hidden ones left out), a mutable mapping."""
        return Properties(self, show_hidden=False)

    @property
    def all_properties(self) -> "Properties":
        """The properties by name, hidden ones included."""
        return Properties(self, show_hidden=True)

    @property
    def resources(self) -> "Resources":
        return Resources(self)

    def __bool__(self) -> bool:
        """Always true, also when empty (a handle, not a container), so that
        ``db.load(...) or Collection()`` never drops a loaded collection."""
        return True

    def __len__(self) -> int:
        """Every object of the collection, properties and resources alike
        (SeftaGetNumOfProp); objects inside appended buffers are not
        counted."""
        with self._lock:
            count = c_uint32()
            _library.call("SeftaGetNumOfProp", self._h(), byref(count))
            return count.value

    def objects(self) -> list:
        """Every member of every element, and every appended buffer, in the
        library's order (SeftaForEachObject): Property, Resource,
        AppendedBuffer and OtherObject items."""
        return self._visit(from_view)

    def _visit(self, read: Callable[[_abi.SeftaObjectView], Any], first: bool = False) -> list:
        """What `read` makes of each view of SeftaForEachObject (None is
        left out); with `first`, the walk stops at the first."""
        found: list = []
        errors: List[BaseException] = []

        def visit(context, view_pointer):
            try:
                item = read(view_pointer.contents)
                if item is not None:
                    found.append(item)
                    return 1 if first else 0
                return 0
            except BaseException as error:  # noqa: BLE001 - raised below
                errors.append(error)
                return 1

        visitor = _abi.ObjectVisitor(visit)
        with self._lock:
            _library.call("SeftaForEachObject", self._h(), visitor, None)
        if errors:
            raise errors[0]
        return found

    def __iter__(self) -> Iterator:
        return iter(self.objects())

    @property
    def appended_buffers(self) -> List[AppendedBuffer]:
        """The appended buffers, unread (their objects are unseen by the
        finds until the collection is expanded)."""
        return [item for item in self.objects() if isinstance(item, AppendedBuffer)]

    def next_id(self) -> int:
        """One more than the highest id of the collection's objects, 1 for
        none: the id an add without id= takes (as the sefta command does)."""
        kinds = (_abi.VIEW_PROPERTY, _abi.VIEW_RESOURCE)
        ids = self._visit(lambda view: view.id if view.what in kinds else None)
        if not ids:
            return 1
        if max(ids) == INT64_RANGE[1]:
            raise OverflowError("no id is free above the highest one; give id=")
        return max(ids) + 1

    # ---- properties -----------------------------------------------------

    def add_property(
        self,
        name: Optional[str],
        value: Any = None,
        *,
        id: Optional[int] = None,
        mode: int = AddMode.OVERRIDE,
        flags: int = 0,
        category: Optional[str] = None,
    ) -> int:
        """Adds a property (SeftaAddProperty, or SeftaAddPropertyEx1 with a
        category) and returns its id. `mode` settles what happens when a
        property of that name exists; `flags` (e.g. PROP_HIDDEN) is kept
        with the mode as the property's Flags item. Raises AlreadyExists
        when EXCLUSIVE finds the name."""
        word = flags_word(mode, 0, flags)
        raw_name = library_text(name, "name")
        if category is not None and not isinstance(category, str):
            raise TypeError("the category must be a str")
        if category is not None and "\0" in category:
            raise ValueError("the category holds a zero character")
        with self._lock:
            handle = self._h()
            object_id = self.next_id() if id is None else int64_argument(id, "id")
            about = f"adding the property {name!r}"
            with _values.Variant(value) as variant:
                if category is None:
                    _library.call(
                        "SeftaAddProperty", handle, object_id, raw_name, byref(variant), word,
                        about=about,
                    )
                else:
                    _library.call(
                        "SeftaAddPropertyEx1", handle, object_id, raw_name, byref(variant),
                        word, category, about=about,
                    )
            return object_id

    def _find_property(self, name: str, search: int) -> Optional[Property]:
        raw = library_text(name, "name")
        if not raw:
            return None  # no property is found by the empty name
        name_box = c_char_p(raw)
        object_id, flags = c_int64(), c_int32()
        variant = _abi.VARIANT()
        category = ctypes.create_unicode_buffer(_abi.CATEGORY_CHARS)
        with self._lock:
            handle = self._h()
            with _library.capture() as messages:
                status = _library.function("SeftaFindPropEx1")(
                    handle, byref(name_box), byref(object_id), byref(variant), search,
                    byref(flags), category,
                )
            try:
                if status == 8:
                    return None
                if status == 6 and self.resources.find(name) is not None:
                    # The name is a resource group's: no property has it.
                    return None
                if status != 0:
                    _library.raise_for(status, "SeftaFindPropEx1", messages, f"finding {name!r}")
                vt, value = _values.read(variant)
            finally:
                _values.clear(variant)
        return self._complete_property(
            Property(object_id.value, name, vt, value, flags.value, category.value)
        )

    def _complete_property(self, found: Property) -> Property:
        """The object of the collection that a find answered with: the find
        gives the name as it was asked and the category cut to 249
        characters; the element view has them as stored."""
        key = fold_name(found.name)

        def agrees(view):
            if (
                view.what == _abi.VIEW_PROPERTY
                and view.id == found.id
                and view.flags == found.flags
                and view.name is not None
                and fold_name(python_text(view.name)) == key
            ):
                return from_view(view)
            return None

        matches = self._visit(agrees, first=True)
        return matches[0] if matches else found

    def remove_property(self, name: str) -> None:
        """Removes the element of the property `name` (SeftaRemoveProp): the
        property and those joined to it. Raises NotFound when there is none."""
        found = self._find_property(name, Search.NAME_ALT)
        if found is None:
            raise _errors.NotFound(
                f"no property named {name!r}", status=8, function="SeftaFindPropEx1"
            )
        with self._lock:
            status = _library.call(
                "SeftaRemoveProp", self._h(), found.id, library_text(name, "name"), Search.NAME,
                ok=(0, 2, 8), about=f"removing the property {name!r}",
            )
            if status == 2:
                raise _errors.NotFound(
                    f"SeftaRemoveProp removing the property {name!r}: not found (status 2)",
                    status=2, function="SeftaRemoveProp",
                )

    # ---- resources ------------------------------------------------------

    def add_resource(
        self,
        name: str,
        workstation: Optional[str],
        level: int = 0,
        *,
        folder: Optional[str] = None,
        id: Optional[int] = None,
        mode: int = AddMode.OVERRIDE,
        search: int = Search.NAME,
        flags: int = 0,
    ) -> int:
        """Adds a resource (SeftaAddResEx) and returns its id. Resources of
        one key (by `search`: name or id) form a group; `mode` settles what
        the add does with an existing group. A merge that the merge
        callback settled (status 7) is no error: the new resource is then
        not stored. Raises AlreadyExists when EXCLUSIVE finds the group."""
        word = flags_word(mode, search, flags)
        raw_name = library_text(name, "name")
        if raw_name is None:
            raise TypeError("a resource needs a name")
        if isinstance(level, bool) or not isinstance(level, int):
            raise TypeError("the level must be an int")
        if not -(2**31) <= level <= 2**32 - 1:
            raise OverflowError(f"the level {level} does not fit in 32 bits")
        with self._lock:
            handle = self._h()
            object_id = self.next_id() if id is None else int64_argument(id, "id")
            self._merge_error = None
            try:
                _library.call(
                    "SeftaAddResEx", handle, object_id, raw_name, library_text(workstation, "workstation"),
                    library_text(folder, "folder"), level & 0xFFFFFFFF, word,
                    ok=(0, 7), about=f"adding the resource {name!r}",
                )
            except _errors.Error:
                if self._merge_error is not None:
                    raise self._merge_error from None
                raise
            finally:
                self._merge_texts.clear()
            return object_id

    def remove_resource(
        self, name: Optional[str] = None, workstation: Optional[str] = None, *, id: Optional[int] = None
    ) -> None:
        """Removes the resource group that holds a member of this name (or,
        with id=, of the group's id) and workstation (SeftaRemoveRes).
        Raises NotFound when nothing matched."""
        if (name is None) == (id is None):
            raise TypeError("give either the name or id=")
        flags = Search.NAME if name is not None else Search.ID
        object_id = 0 if id is None else int64_argument(id, "id")
        with self._lock:
            _library.call(
                "SeftaRemoveRes", self._h(), object_id, library_text(name, "name"),
                library_text(workstation, "workstation"), flags,
                about=f"removing the resource {name if name is not None else id!r}",
            )

    def _complete_resource(self, name, group_id, where, what, found_id, level):
        """The member that a resource find answered with (it gives only id,
        level and name), from the element view: the first group of that
        name (or whose first member has that id) with a member that
        matches as the find compares, with the id and level it gave."""
        groups: dict = {}
        for item in self.objects():
            if isinstance(item, Resource):
                groups.setdefault(item.element, []).append(item)
        pick_first = where is None or where.startswith("*")
        key = None if where is None else fold_name(where)
        for members in groups.values():
            head = members[0]
            if name is not None:
                if head.name is None or fold_name(head.name) != fold_name(name):
                    continue
            elif head.id != group_id:
                continue
            for member in members[:1] if pick_first else members:
                text = member.workstation if what == "workstation" else member.folder
                if not pick_first and (text is None or fold_name(text) != key):
                    continue
                # By name the find delivers the member's id; by id it
                # delivers none (the id given is the group's).
                if member.level == level and (name is None or member.id == found_id):
                    return member
        return None

    @property
    def merge_callback(self) -> Optional[Callable]:
        """Settles a resource merge (add modes JOIN and KEEP).

        Called as ``callback(existing, new)`` with two MergeEntry for each
        member of the group in turn; it answers a ``(workstation, level)``
        pair to write into the existing member (the merge is then done),
        None to be offered the next member, or an int status to end the
        merge with it (the add raises that status's error). An exception
        ends the merge and leaves the add. None clears the callback."""
        return self._merge[0] if self._merge else None

    @merge_callback.setter
    def merge_callback(self, callback: Optional[Callable]) -> None:
        with self._lock:
            handle = self._h()
            if callback is None:
                c_callback = ctypes.cast(None, _abi.MergeCallback)
                _library.call("SeftaImpSetMergeCallback", handle, c_callback, 0)
                self._merge = None
                return
            if not callable(callback):
                raise TypeError("the merge callback must be callable")
            c_callback = _abi.MergeCallback(self._merge_trampoline(callback))
            _library.call("SeftaImpSetMergeCallback", handle, c_callback, 0)
            self._merge = (callback, c_callback)

    def _merge_trampoline(self, callback):
        owner = weakref.ref(self)

        def merge(workstations, levels, reserved):
            me = owner()
            try:
                existing = MergeEntry(python_text(workstations[0]), levels[0])
                new = MergeEntry(python_text(workstations[1]), levels[1])
                answer = callback(existing, new)
                if answer is None:
                    return 7
                if isinstance(answer, int) and not isinstance(answer, bool):
                    if not 0 <= answer <= 0xFFFF:
                        raise ValueError(f"the merge callback answered {answer}, not a status")
                    return answer
                workstation, level = answer
                raw = library_text(workstation, "workstation")
                if me is not None:
                    me._merge_texts.append(raw)  # alive until the add returns
                workstations[2] = raw
                levels[2] = level
                return 0
            except BaseException as error:  # noqa: BLE001 - re-raised by the add
                if me is not None:
                    me._merge_error = error
                return 2

        return merge

    # ---- appending and expanding ---------------------------------------

    def append(self, data: Union[bytes, bytearray, memoryview, "Collection"]) -> None:
        """Appends a serialized collection unread (SeftaAppend); its objects
        are seen by finds and walks only once the collection is expanded.
        The library takes the buffer over, so it is copied into memory the
        library frees (malloc), or, for a Collection, serialized by the
        library."""
        with self._lock:
            handle = self._h()
            if isinstance(data, Collection):
                buffer, size = data._serialize()
            else:
                raw = bytes(data)
                size = len(raw)
                buffer = _c_heap_copy(raw) if size else None
            try:
                _library.call("SeftaAppend", handle, buffer, size, 0, about="appending a buffer")
            except BaseException:
                # On any status but 0 the buffer stays the caller's.
                if buffer:
                    _library.function("SeftaFree")(buffer, size)
                raise

    def take_from(
        self, source: "Collection", *, mode: int = AddMode.BESIDE, search: int = Search.NONE,
        flags: int = 0,
    ) -> None:
        """Moves every object of `source`, those inside its appended buffers
        included, into this collection through the add rules of `mode`
        (SeftaAppendImp). The source's elements are left empty; after a
        failure some objects may have moved already."""
        if not isinstance(source, Collection):
            raise TypeError("the source must be a Collection")
        word = flags_word(mode, search, flags)
        with self._lock, source._lock:
            self._take(source._h(), word)

    def _take(self, source_handle: int, word: int) -> None:
        self._merge_error = None
        try:
            _library.call("SeftaAppendImp", self._h(), source_handle, word, about="moving the objects")
        except _errors.Error:
            if self._merge_error is not None:
                raise self._merge_error from None
            raise
        finally:
            self._merge_texts.clear()

    def expand(self, *, mode: int = AddMode.BESIDE, search: int = Search.NONE, flags: int = 0) -> None:
        """Reads every appended buffer into the collection itself: all its
        objects go into a new collection through the add rules of `mode`
        (SeftaAppendImp), which then takes this one's place. All or nothing:
        on a failure the collection is as it was. An empty collection stays
        as it is."""
        word = flags_word(mode, search, flags)
        with self._lock:
            source = self.copy()
            try:
                target = Collection()
                try:
                    if self._merge is not None:
                        _library.call("SeftaImpSetMergeCallback", target._h(), self._merge[1], 0)
                    target._merge = self._merge
                    try:
                        target._take(source._h(), word)
                    except _errors.OperationFailed as error:
                        if error.status == 2 and error.function == "SeftaAppendImp":
                            target.close()
                            return  # nothing to expand
                        raise
                    except BaseException:
                        target.close()
                        raise
                    self._swap(target)
                finally:
                    if not target.closed:
                        target.close()
            finally:
                source.close()

    def _swap(self, other: "Collection") -> None:
        """Takes over `other`'s handle; this one's old handle is released."""
        old = self._finalizer
        handle = other._handle
        other._finalizer.detach()
        other._handle = None
        self._handle = handle
        self._finalizer = weakref.finalize(self, _delete_handle, handle)
        old()

    def __repr__(self) -> str:
        if self._handle is None:
            return "<sefta.Collection (closed)>"
        try:
            return f"<sefta.Collection of {len(self)} objects>"
        except _errors.Error:
            return "<sefta.Collection>"


def _c_heap_copy(raw: bytes) -> int:
    """A copy of `raw` in memory from the C heap (malloc), which the library
    frees as its own."""
    address = _libc().malloc(len(raw))
    if not address:
        raise MemoryError(f"malloc({len(raw)}) failed")
    ctypes.memmove(address, raw, len(raw))
    return address


_LIBC = None


def _libc():
    global _LIBC
    if _LIBC is None:
        libc = ctypes.CDLL(None)
        libc.malloc.restype = c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        _LIBC = libc
    return _LIBC


class Properties(MutableMapping):
    """The properties of a collection by name, as the library matches names
    (ASCII letters in any case). Iteration gives each name once, in the
    library's order; walk() gives every property, also several of one
    name and those without name."""

    def __init__(self, collection: Collection, show_hidden: bool) -> None:
        self._collection = collection
        self._show_hidden = show_hidden

    def walk(self) -> List[Property]:
        """Every property in the library's order (element, then member),
        hidden ones only in all_properties."""
        return [
            item
            for item in self._collection.objects()
            if isinstance(item, Property) and (self._show_hidden or not item.hidden)
        ]

    def _names(self) -> List[str]:
        seen, names = set(), []
        for item in self.walk():
            if not item.name:
                continue
            key = fold_name(item.name)
            if key not in seen:
                seen.add(key)
                names.append(item.name)
        return names

    def __getitem__(self, name: str) -> Property:
        if not isinstance(name, str):
            raise KeyError(name)
        search = Search.NAME_ALT if self._show_hidden else Search.NAME
        found = self._collection._find_property(name, search)
        if found is None:
            raise _errors.NotFound(f"no property named {name!r}", status=8, function="SeftaFindPropEx1")
        return found

    def __setitem__(self, name: str, value: Any) -> None:
        """Stores the value under the name (mode OVERRIDE), keeping the id,
        the flags and the category of a property of that name."""
        existing = self._collection._find_property(name, Search.NAME_ALT)
        if existing is None:
            self._collection.add_property(name, value)
        else:
            self._collection.add_property(
                name, value, id=existing.id, flags=existing.flags & ~MODE_MASK & 0xFFFFFFFF,
                category=existing.category or None,
            )

    def __delitem__(self, name: str) -> None:
        if name not in self:
            raise _errors.NotFound(f"no property named {name!r}", status=8, function="SeftaFindPropEx1")
        self._collection.remove_property(name)

    def __iter__(self) -> Iterator[str]:
        return iter(self._names())

    def __len__(self) -> int:
        return len(self._names())

    def __repr__(self) -> str:
        shown = ", ".join(f"{p.name!r}: {p.value!r}" for p in self.walk() if p.name)
        return "{" + shown + "}"


class Resources:
    """The resources of a collection: iteration in the library's order,
    finds by name (or group id) and workstation or folder."""

    def __init__(self, collection: Collection) -> None:
        self._collection = collection

    def __iter__(self) -> Iterator[Resource]:
        return iter(self._list())

    def _list(self) -> List[Resource]:
        return [item for item in self._collection.objects() if isinstance(item, Resource)]

    def __len__(self) -> int:
        return len(self._list())

    def find(
        self, name: Optional[str] = None, workstation: Optional[str] = None, *, id: Optional[int] = None
    ) -> Optional[Resource]:
        """The member of the group `name` (or of the group whose id is id=)
        on `workstation` in any letter case; the group's first member for
        None or a text beginning with '*' (SeftaFindRes). None when nothing
        matched."""
        return self._find("SeftaFindRes", name, id, workstation, "workstation")

    def find_by_folder(
        self, name: Optional[str] = None, folder: str = "", *, id: Optional[int] = None
    ) -> Optional[Resource]:
        """As find, comparing the members' folder (SeftaFindResByFolder)."""
        if folder is None:
            raise TypeError("find_by_folder needs a folder")
        return self._find("SeftaFindResByFolder", name, id, folder, "folder")

    def _find(self, function, name, id, where, what) -> Optional[Resource]:
        if (name is None) == (id is None):
            raise TypeError("give either the name or id=")
        raw_where = library_text(where, what)
        if name is not None:
            raw_name = library_text(name, "name")
            if not raw_name:
                return None
            name_box, id_box, search = c_char_p(raw_name), c_int64(0), Search.NAME
        else:
            name_box, id_box, search = c_char_p(None), c_int64(int64_argument(id, "id")), Search.ID
        level = c_int32()
        collection = self._collection
        with collection._lock:
            status = _library.call(
                function, collection._h(), byref(name_box), byref(id_box), raw_where,
                byref(level), search, ok=(0, 8), about=f"finding {name if name is not None else id!r}",
            )
            found_name = name if name is not None else python_text(name_box.value)
        if status == 8:
            return None
        found = collection._complete_resource(
            name, id, where, what, id_box.value, level.value
        )
        if found is not None:
            return found
        shown = where if where is not None and not where.startswith("*") else None
        if what == "workstation":
            return Resource(id_box.value, found_name, shown, level.value, None)
        return Resource(id_box.value, found_name, None, level.value, shown)

    def __repr__(self) -> str:
        return repr(self._list())
