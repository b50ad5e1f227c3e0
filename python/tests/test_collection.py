"""Collections: the property mapping, add modes, finds, removal, walks,
bytes, appending and expanding, merge callbacks, and handle lifetime."""

from __future__ import annotations

import ctypes
import gc
import threading

import pytest

import sefta
from sefta import AddMode, Search, _abi, _library


def shape(collection):
    """(element, member, name, value or (workstation, level)) of every object."""
    out = []
    for item in collection:
        if isinstance(item, sefta.Property):
            out.append((item.element, item.member, item.name, item.value))
        elif isinstance(item, sefta.Resource):
            out.append((item.element, item.member, item.name, (item.workstation, item.level)))
        else:
            out.append(item)
    return out


# ---- the property mapping -------------------------------------------------


def test_properties_are_a_case_blind_mapping_in_the_librarys_order():
    c = sefta.Collection()
    c.add_property("Language", "en-GB", id=1, category="Display")
    c.add_property("FontSize", 12, id=2)
    c.add_property("Äpfel", 3, id=3)
    assert list(c.properties) == ["Language", "FontSize", "Äpfel"]
    assert len(c.properties) == 3
    # ASCII letters in any case, as the library matches; others exactly.
    assert "LANGUAGE" in c.properties and "fontsize" in c.properties
    assert "äpfel" not in c.properties
    found = c.properties["language"]
    assert (found.id, found.name, found.value, found.category) == (1, "Language", "en-GB", "Display")
    assert dict(c.properties.items())["FontSize"].value == 12
    assert c.properties.get("missing") is None
    with pytest.raises(KeyError):
        c.properties["missing"]
    with pytest.raises(sefta.NotFound):
        c.properties["missing"]


def test_setting_a_name_overrides_it_and_keeps_its_id_flags_and_category():
    c = sefta.Collection()
    c.add_property("Theme", "light", id=7, flags=0x100, category="Display")
    c.add_property("Other", 1, id=9)
    c.properties["THEME"] = "dark"
    theme = c.properties["Theme"]
    assert (theme.id, theme.value, theme.flags, theme.category) == (7, "dark", 0x103, "Display")
    # A new name takes the next id, as the sefta command gives it.
    c.properties["New"] = True
    assert c.properties["New"].id == 10 and c.properties["New"].flags == AddMode.OVERRIDE
    assert list(c.properties) == ["THEME", "Other", "New"]


def test_deleting_a_name_removes_its_whole_element():
    c = sefta.Collection()
    c.add_property("A", 1, id=1)
    c.add_property("a", 2, id=2, mode=AddMode.JOIN)
    c.add_property("B", 3, id=3)
    del c.properties["a"]
    assert shape(c) == [(0, 0, "B", 3)]
    with pytest.raises(KeyError):
        del c.properties["A"]
    c.remove_property("b")
    assert len(c) == 0
    with pytest.raises(sefta.NotFound):
        c.remove_property("b")


def test_hidden_properties_are_only_in_all_properties():
    c = sefta.Collection()
    c.add_property("Shown", 1, id=1)
    c.add_property("Secret", 2, id=2, flags=sefta.PROP_HIDDEN)
    assert list(c.properties) == ["Shown"] and "Secret" not in c.properties
    assert list(c.all_properties) == ["Shown", "Secret"]
    secret = c.all_properties["secret"]
    assert secret.hidden and secret.flags == 0x403
    assert len(c) == 2


def test_names_a_mapping_cannot_hold_are_walked_but_not_keys():
    c = sefta.Collection()
    c.add_property(None, 1, id=1)
    c.add_property("", 2, id=2)
    c.add_property("A", 3, id=3)
    c.add_property("a", 4, id=4, mode=AddMode.BESIDE)
    assert list(c.properties) == ["A"]
    assert [(p.name, p.value) for p in c.properties.walk()] == [(None, 1), ("", 2), ("A", 3), ("a", 4)]
    # The library finds the first element of a name.
    assert c.properties["a"].value == 3
    assert "" not in c.properties


def test_a_name_of_a_resource_group_is_no_property():
    c = sefta.Collection()
    c.add_resource("Printer", "WS1", 2)
    assert "printer" not in c.properties
    with pytest.raises(KeyError):
        c.properties["Printer"]


def test_bad_names_are_refused_before_the_library_sees_them():
    c = sefta.Collection()
    with pytest.raises(ValueError, match="zero character"):
        c.add_property("a\0b", 1)
    with pytest.raises(TypeError):
        c.add_property(b"raw", 1)
    with pytest.raises(ValueError, match="mode="):
        c.add_property("x", 1, flags=0x3)
    with pytest.raises(OverflowError):
        c.add_property("x", 1, id=2**63)
    assert len(c) == 0


# ---- add modes ------------------------------------------------------------

# Mode of the second add of "a" after "A" = 1, and what the collection holds.
PROPERTY_MODES = [
    (AddMode.BESIDE, None, [(0, 0, "A", 1), (1, 0, "a", 2)]),
    (AddMode.JOIN, None, [(0, 0, "A", 1), (0, 1, "a", 2)]),
    (AddMode.EXCLUSIVE, sefta.AlreadyExists, [(0, 0, "A", 1)]),
    (AddMode.OVERRIDE, None, [(0, 0, "a", 2)]),
    (AddMode.APPEND, None, [(0, 0, "A", 1), (0, 1, "a", 2)]),
    (AddMode.SEPARATE, None, [(0, 0, "A", 1), (1, 0, "a", 2)]),
    (AddMode.KEEP, None, [(0, 0, "A", 1)]),
    (6, None, [(0, 0, "A", 1), (1, 0, "a", 2)]),
]


@pytest.mark.parametrize("mode,error,expected", PROPERTY_MODES)
def test_property_add_modes(mode, error, expected):
    c = sefta.Collection()
    c.add_property("A", 1, id=1)
    if error:
        with pytest.raises(error) as raised:
            c.add_property("a", 2, id=2, mode=mode)
        assert raised.value.status == 4 and raised.value.function == "SeftaAddProperty"
    else:
        assert c.add_property("a", 2, id=2, mode=mode) == 2
    assert shape(c) == expected


# Second add of resource "p" after "P" on WS1 at level 1, grouped by name.
RESOURCE_MODES = [
    (AddMode.BESIDE, "WS1", None, [(0, 0, "P", ("WS1", 1)), (1, 0, "p", ("WS1", 9))]),
    (AddMode.EXCLUSIVE, "ws1", sefta.AlreadyExists, [(0, 0, "P", ("WS1", 1))]),
    (AddMode.OVERRIDE, "ws1", None, [(0, 0, "P", ("WS1", 9))]),
    (AddMode.OVERRIDE, "WS2", None, [(0, 0, "P", ("WS1", 1)), (0, 1, "p", ("WS2", 9))]),
    (AddMode.APPEND, "WS1", None, [(0, 0, "P", ("WS1", 1)), (0, 1, "p", ("WS1", 9))]),
    (AddMode.SEPARATE, "WS1", None, [(0, 0, "P", ("WS1", 1)), (1, 0, "p", ("WS1", 9))]),
    # A merge without callback stores nothing and is no error.
    (AddMode.JOIN, "WS2", None, [(0, 0, "P", ("WS1", 1))]),
    (AddMode.KEEP, "WS2", None, [(0, 0, "P", ("WS1", 1))]),
]


@pytest.mark.parametrize("mode,workstation,error,expected", RESOURCE_MODES)
def test_resource_add_modes(mode, workstation, error, expected):
    c = sefta.Collection()
    c.add_resource("P", "WS1", 1, id=1)
    if error:
        with pytest.raises(error):
            c.add_resource("p", workstation, 9, id=2, mode=mode)
    else:
        c.add_resource("p", workstation, 9, id=2, mode=mode)
    assert shape(c) == expected


def test_resources_grouped_by_id_join_the_group_of_that_id():
    c = sefta.Collection()
    c.add_resource("Printer", "WS1", 1, id=5, search=Search.ID)
    c.add_resource("Other name", "WS2", 2, id=5, mode=AddMode.APPEND, search=Search.ID)
    assert shape(c) == [(0, 0, "Printer", ("WS1", 1)), (0, 1, "Other name", ("WS2", 2))]
    assert c.resources.find(id=5, workstation="ws2").name == "Other name"


def test_the_merge_callback_settles_merges():
    c = sefta.Collection()
    c.add_resource("P", "WS1", 1, id=1)
    c.add_resource("P", "WS2", 2, id=2, mode=AddMode.APPEND)
    offered = []

    def merge(existing, new):
        offered.append((existing, new))
        if existing.workstation == "WS2":
            return ("WS-BOTH", existing.level + new.level)
        return None  # the next member, please

    c.merge_callback = merge
    assert c.merge_callback is merge
    c.add_resource("P", "WS9", 10, id=3, mode=AddMode.JOIN)
    assert offered == [
        (sefta.MergeEntry("WS1", 1), sefta.MergeEntry("WS9", 10)),
        (sefta.MergeEntry("WS2", 2), sefta.MergeEntry("WS9", 10)),
    ]
    assert shape(c) == [(0, 0, "P", ("WS1", 1)), (0, 1, "P", ("WS-BOTH", 12))]

    before = bytes(c)
    c.merge_callback = lambda existing, new: 42
    with pytest.raises(sefta.MergeEnded) as ended:
        c.add_resource("P", "WS9", 10, id=4, mode=AddMode.KEEP)
    assert ended.value.status == 42

    def broken(existing, new):
        raise RuntimeError("the callback's own fault")

    c.merge_callback = broken
    with pytest.raises(RuntimeError, match="own fault"):
        c.add_resource("P", "WS9", 10, id=4, mode=AddMode.KEEP)
    c.merge_callback = None
    c.add_resource("P", "WS9", 10, id=4, mode=AddMode.KEEP)
    assert bytes(c) == before


# ---- finds -----------------------------------------------------------------


@pytest.fixture
def printers():
    c = sefta.Collection()
    c.add_resource("Printer", "WS-FRONT", 2, id=100, folder="/printers/front")
    c.add_resource("Printer", "WS-BACK", 1, id=101, folder="/printers/back")
    c.add_resource("Scanner", "WS-BACK", 5, id=200)
    return c


@pytest.mark.parametrize(
    "how,expected",
    [
        (lambda r: r.find("printer", "ws-back"), (101, "Printer", "WS-BACK", 1, "/printers/back")),
        (lambda r: r.find("PRINTER", "*any"), (100, "Printer", "WS-FRONT", 2, "/printers/front")),
        (lambda r: r.find("Printer"), (100, "Printer", "WS-FRONT", 2, "/printers/front")),
        (lambda r: r.find(id=100, workstation="WS-BACK"), (101, "Printer", "WS-BACK", 1, "/printers/back")),
        (lambda r: r.find_by_folder("printer", "/PRINTERS/BACK"), (101, "Printer", "WS-BACK", 1, "/printers/back")),
        (lambda r: r.find_by_folder(id=100, folder="/printers/front"), (100, "Printer", "WS-FRONT", 2, "/printers/front")),
        (lambda r: r.find("Scanner", "ws-back"), (200, "Scanner", "WS-BACK", 5, None)),
        (lambda r: r.find("Printer", "WS-NONE"), None),
        (lambda r: r.find("Plotter", "WS-BACK"), None),
        (lambda r: r.find(id=101, workstation="WS-BACK"), None),  # a member's id is no group's
        (lambda r: r.find_by_folder("Printer", "/nowhere"), None),
        (lambda r: r.find("", "WS-BACK"), None),
    ],
)
def test_resource_finds(printers, how, expected):
    found = how(printers.resources)
    if expected is None:
        assert found is None
    else:
        assert (found.id, found.name, found.workstation, found.level, found.folder) == expected


def test_resource_find_arguments_are_checked(printers):
    with pytest.raises(TypeError):
        printers.resources.find()
    with pytest.raises(TypeError):
        printers.resources.find("Printer", id=100)
    with pytest.raises(sefta.InvalidParameter, match="Workstation Too Long"):
        printers.resources.find("Printer", "W" * 260)


def test_removing_a_resource_takes_its_whole_group(printers):
    printers.remove_resource("printer", "ws-back")
    assert [r.name for r in printers.resources] == ["Scanner"]
    with pytest.raises(sefta.NotFound):
        printers.remove_resource("Printer", "WS-FRONT")
    printers.remove_resource(id=200, workstation="WS-BACK")
    assert len(printers.resources) == 0


def test_a_category_and_a_name_come_back_whole_from_a_find():
    c = sefta.Collection()
    long_category = "C" * 300
    c.add_property("MixedCase", 1, id=1, category=long_category)
    found = c.properties["MIXEDCASE"]
    assert found.name == "MixedCase" and found.category == long_category


# ---- walks and counts ------------------------------------------------------


def _library_walks(collection, flags):
    """The property and resource walks of the library itself."""
    lib = _library.load().functions
    handle = collection._h()
    properties, resources = [], []
    iterator = ctypes.c_void_p()
    name, object_id, flags_out, category = ctypes.c_char_p(), ctypes.c_int64(), ctypes.c_int32(), ctypes.c_void_p()
    variant = _abi.VARIANT()
    while lib["SeftaGetNextPropEx1"](handle, ctypes.byref(iterator), ctypes.byref(name), ctypes.byref(object_id),
                                     ctypes.byref(variant), flags, ctypes.byref(flags_out), ctypes.byref(category)) == 0:
        properties.append((object_id.value, name.value.decode() if name.value else None, flags_out.value))
        lib["VariantClear"](ctypes.byref(variant))
        lib["SeftaFreeW"](category)
    if iterator.value:
        lib["SeftaFreeIterator"](ctypes.byref(iterator))
    iterator = ctypes.c_void_p()
    workstation, level = ctypes.c_char_p(), ctypes.c_int32()
    while lib["SeftaGetNextRes"](handle, ctypes.byref(iterator), ctypes.byref(object_id), ctypes.byref(name),
                                 ctypes.byref(workstation), ctypes.byref(level)) == 0:
        resources.append((object_id.value, name.value.decode(), workstation.value.decode(), level.value))
    if iterator.value:
        lib["SeftaFreeIterator"](ctypes.byref(iterator))
    return properties, resources


def test_iteration_follows_the_librarys_walks():
    c = sefta.Collection()
    c.add_resource("Printer", "WS1", 1, id=10)
    c.add_property("B", 1, id=1)
    c.add_property("A", 2, id=2)
    c.add_property("b", 3, id=3, mode=AddMode.JOIN)
    c.add_property("Hidden", 4, id=4, flags=sefta.PROP_HIDDEN)
    c.add_resource("Printer", "WS2", 2, id=11)
    c.add_resource("Alpha", "WS1", 3, id=12)
    c.remove_property("A")
    c.add_property("Z", 5, id=5)  # takes the freed slot
    for view, flags in ((c.properties, 0), (c.all_properties, Search.NAME_ALT)):
        walked_properties, walked_resources = _library_walks(c, flags)
        assert [(p.id, p.name, p.flags) for p in view.walk()] == walked_properties
        assert [(r.id, r.name, r.workstation, r.level) for r in c.resources] == walked_resources
    assert len(c) == 7 and len(c.resources) == 3
    assert [type(o).__name__ for o in c] == ["Resource", "Resource", "Property", "Property",
                                             "Property", "Resource", "Property"]


# ---- bytes, appending, expanding -------------------------------------------


def test_bytes_round_trip_and_malformed_bytes_are_refused():
    c = sefta.Collection()
    assert bytes(c) == b"\x00"
    c.add_property("Language", "en-GB", id=1, category="Display")
    c.add_resource("Printer", "WS1", 2, folder="/p")
    data = bytes(c)
    copy = sefta.Collection.from_bytes(data)
    assert bytes(copy) == data and shape(copy) == shape(c)
    assert bytes(c.copy()) == data
    for bad in (b"", b"\x02", data[:-3], b"\x07" + data[1:]):
        with pytest.raises(sefta.StreamFailure) as refused:
            sefta.Collection.from_bytes(bad)
        assert refused.value.function == "SeftaDeserialize" and refused.value.messages


def test_appended_buffers_are_unseen_until_the_collection_is_expanded():
    inner = sefta.Collection()
    inner.add_property("Inner", 1, id=1)
    inner.add_resource("Printer", "WS1", 2, id=2)
    c = sefta.Collection()
    c.add_property("Outer", 0, id=10)
    c.append(bytes(inner))
    c.append(inner)  # a collection is serialized by the library
    assert list(c.properties) == ["Outer"] and len(c) == 1
    buffers = c.appended_buffers
    assert [b.element for b in buffers] == [1, 2]
    assert all(b.data == bytes(inner) for b in buffers)
    assert shape(buffers[0].collection()) == shape(inner)
    c.expand(mode=AddMode.OVERRIDE, search=Search.NAME)
    assert c.appended_buffers == []
    assert list(c.properties) == ["Outer", "Inner"]
    assert [(r.name, r.level) for r in c.resources] == [("Printer", 2)]
    assert len(inner) == 2  # the source of append stays its own


def test_a_collection_is_true_even_when_it_counts_no_object():
    # Only an appended buffer: no object is counted, yet it holds data, and
    # `loaded or sefta.Collection()` must keep it.
    c = sefta.Collection()
    c.append(b"\x00")
    assert len(c) == 0 and bool(c) and bool(sefta.Collection())
    assert (c or sefta.Collection()) is c


def test_append_refuses_what_the_library_refuses_and_keeps_the_buffer():
    c = sefta.Collection()
    with pytest.raises(sefta.InvalidParameter):
        c.append(b"")
    assert bytes(c) == b"\x00"
    c.expand()  # nothing to expand
    assert bytes(c) == b"\x00"


def test_expansion_is_all_or_nothing():
    inner = sefta.Collection()
    inner.add_property("Name", 1, id=1)
    c = sefta.Collection()
    c.add_property("Name", 0, id=2)
    c.append(bytes(inner))
    before = bytes(c)
    with pytest.raises(sefta.AlreadyExists):
        c.expand(mode=AddMode.EXCLUSIVE)
    assert bytes(c) == before
    c.expand(mode=AddMode.BESIDE)
    assert [p.value for p in c.properties.walk()] == [0, 1]


def test_take_from_moves_every_object_and_empties_the_source():
    source = sefta.Collection()
    source.add_property("A", 1, id=1)
    source.add_resource("R", "WS1", 2, id=2)
    target = sefta.Collection()
    target.add_property("A", 0, id=3)
    target.take_from(source, mode=AddMode.OVERRIDE, search=Search.NAME)
    assert shape(target) == [(0, 0, "A", 1), (1, 0, "R", ("WS1", 2))]
    assert len(source) == 0
    with pytest.raises(sefta.OperationFailed):
        target.take_from(source)  # nothing left to move
    with pytest.raises(sefta.InvalidParameter):
        target.take_from(target)


# ---- lifetime ----------------------------------------------------------------


def test_every_handle_is_released_exactly_once(counter):
    gc.collect()  # what earlier tests left in cycles goes now, not below
    closed = sefta.Collection()
    handle = closed._handle

    def close_twice():
        closed.close()
        closed.close()

    assert counter.deletes_during(close_twice) == [handle]

    def with_block():
        with sefta.Collection() as in_block:
            with_block.handle = in_block._handle

    assert counter.deletes_during(with_block) == [with_block.handle]

    dropped = [sefta.Collection.from_bytes(b"\x00")]
    handle = dropped[0]._handle

    def drop():
        dropped.clear()  # the last reference

    assert counter.deletes_during(drop) == [handle]

    expanded = sefta.Collection()
    inner = sefta.Collection()
    inner.add_property("Inner", 1)
    expanded.append(inner)
    old_handle = expanded._handle
    during_expand = counter.deletes_during(expanded.expand)
    # The old handle and the expansion's working copy go; the new one stays.
    assert old_handle in during_expand and len(set(during_expand)) == len(during_expand) == 2
    assert expanded._handle not in during_expand
    handle = expanded._handle
    holder = [expanded]
    del expanded
    assert counter.deletes_during(holder.clear) == [handle]

    # A refused read hands out no handle to release.
    def refused():
        with pytest.raises(sefta.StreamFailure):
            sefta.Collection.from_bytes(b"\x09")

    assert counter.deletes_during(refused) == []


def test_a_closed_collection_refuses_every_use():
    c = sefta.Collection()
    c.add_property("A", 1)
    c.close()
    assert c.closed and "closed" in repr(c)
    for use in (
        lambda: c.add_property("B", 2),
        lambda: c.properties["A"],
        lambda: list(c.properties),
        lambda: len(c),
        lambda: bytes(c),
        lambda: c.resources.find("R"),
        lambda: c.append(b"\x00"),
        lambda: sefta.Collection().take_from(c),
    ):
        with pytest.raises(sefta.ProgrammingError, match="closed"):
            use()


def test_one_collection_may_be_shared_by_threads():
    c = sefta.Collection()
    errors = []

    def work(base):
        try:
            for i in range(200):
                c.add_property(f"P{base}-{i}", i, id=base * 1000 + i)
                assert c.properties[f"p{base}-{i}"].value == i
                bytes(c)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    assert len(c) == 800
