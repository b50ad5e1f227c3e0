"""Loading records (SeftaTryLoadImpById, SeftaTryLoadById): None for a
missing record, and records written by Python, the `sefta` command and the
C example read back into Python."""

from __future__ import annotations

import datetime as dt
import subprocess
from decimal import Decimal

import pytest

import sefta
from sefta import VT, Kind

from test_values import ROUND_TRIPS


def test_a_missing_record_loads_as_none(db):
    stored = sefta.Collection()
    stored.add_property("Language", "en-GB")
    db.save(stored, group=4711)
    assert db.load(user=4711) is None
    assert db.load(Kind.SLP_GROUP, 4711) is None
    assert db.load_bytes(user=4711) is None
    assert list(db.load(group=4711).properties) == ["Language"]
    assert db.load_bytes(group=4711) == bytes(stored)


def test_a_saved_collection_loads_back_byte_for_byte(db):
    collection = sefta.Collection()
    for number, (value, _, _) in enumerate(ROUND_TRIPS, start=1):
        collection.add_property(f"V{number}", value, id=number, category=f"c{number}")
    collection.add_resource("Printer", "WS-FRONT", 2, folder="/printers/front")
    collection.append(collection.copy())
    db.save(collection, user=4711)
    loaded = db.load(user=4711)
    assert bytes(loaded) == bytes(collection) == db.load_bytes(user=4711)
    for number, (_, vartype, expected) in enumerate(ROUND_TRIPS, start=1):
        prop = loaded.properties[f"v{number}"]
        assert (prop.vartype, prop.value, prop.category) == (vartype, expected, f"c{number}")
    for kind, id in db.records():
        assert db.load(kind, id) is not None


def test_a_record_that_does_not_read_is_an_error_not_none(db):
    db.save_bytes(b"\x00\x07garbage", user=9)
    with pytest.raises(sefta.Error) as failed:
        db.load(user=9)
    assert not isinstance(failed.value, sefta.NotFound)
    assert failed.value.function == "SeftaTryLoadImpById" and failed.value.messages
    assert db.load_bytes(user=9) == b"\x00\x07garbage"


def test_a_loaded_collection_outlives_its_database(db_path):
    with sefta.open(db_path) as db:
        original = sefta.Collection()
        original.add_property("Language", "en-GB")
        db.save(original, user=1)
        loaded = db.load(user=1)
    loaded.properties["Theme"] = "dark"
    assert list(loaded.properties) == ["Language", "Theme"]
    with sefta.open(db_path) as db:
        db.save(loaded, user=1)
        assert list(db.load(user=1).properties) == ["Language", "Theme"]


# A property set by `sefta set --property NAME=VALUE`, and what Python reads.
SET_BY_THE_COMMAND = [
    ("empty:", VT.EMPTY, None),
    ("null:", VT.NULL, sefta.NULL),
    ("bool:true", VT.BOOL, True),
    ("i1:0xFF", VT.I1, -1),
    ("i4:-12", VT.I4, -12),
    ("i8:-9223372036854775808", VT.I8, -(2**63)),
    ("ui8:18446744073709551615", VT.UI8, 2**64 - 1),
    ("uint:7", VT.UINT, 7),
    ("r4:0.5", VT.R4, 0.5),
    ("r8:1e-3", VT.R8, 0.001),
    ("date:2024-05-01T12:00", VT.DATE, dt.datetime(2024, 5, 1, 12, 0)),
    ("date:1899-12-29T06:00", VT.DATE, dt.datetime(1899, 12, 29, 6, 0)),
    ("date:45413.25", VT.DATE, dt.datetime(2024, 5, 1, 6, 0)),
    ("cy:-0.5", VT.CY, Decimal("-0.5")),
    ("error:0x80004005", VT.ERROR, -2147467259),
    ("Grüße", VT.BSTR, "Grüße"),
]


def test_python_reads_what_the_command_wrote(db_path, tool):
    for number, (text, _, _) in enumerate(SET_BY_THE_COMMAND, start=1):
        tool.run("set", "--db", db_path, "--user", 4711, "--property", f"P{number}={text}")
    tool.run("set", "--db", db_path, "--group", 7, "--resource", "Printer", "--workstation",
             "WS-1", "--level", 2, "--folder", "/p")
    with sefta.open(db_path, read_only=True) as db:
        user = db.load(user=4711)
        group = db.load(group=7)
    for number, (text, vartype, expected) in enumerate(SET_BY_THE_COMMAND, start=1):
        prop = user.properties[f"P{number}"]
        assert (prop.vartype, prop.value) == (vartype, expected), text
    (printer,) = group.resources
    assert (printer.name, printer.workstation, printer.level, printer.folder) == ("Printer", "WS-1", 2, "/p")


def test_the_c_example_and_python_take_turns_on_one_record(db_path, c_example):
    def run_example():
        result = subprocess.run([c_example, str(db_path)], capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr

    run_example()
    run_example()
    with sefta.open(db_path) as db:
        profile = db.load(user=42)
        assert profile.properties["Runs"].value == 2
        assert profile.properties["theme"].category == "Display"
        editor = profile.resources.find("Editor", "ws-1")
        assert (editor.level, editor.folder) == (3, "/apps/editor")
        profile.properties["Runs"] = 10
        db.save(profile, user=42)
    run_example()
    with sefta.open(db_path, read_only=True) as db:
        assert db.load(user=42).properties["Runs"].value == 11
