"""Records written from Python, read by the C example and by the `sefta`
command. (Reading their records back into Python is in test_load.py.)"""

from __future__ import annotations

import datetime as dt
import subprocess
from decimal import Decimal

import sefta
from sefta import VT

# A value stored from Python, and what `sefta show --json` writes for it.
SHOWN = [
    (None, {"type": "VT_EMPTY"}),
    (sefta.NULL, {"type": "VT_NULL"}),
    (True, {"type": "VT_BOOL", "value": True}),
    (False, {"type": "VT_BOOL", "value": False}),
    (-5, {"type": "VT_I4", "value": -5}),
    (2**31, {"type": "VT_I8", "value": 2**31}),
    (sefta.I8(7), {"type": "VT_I8", "value": 7}),
    (sefta.I1(-128), {"type": "VT_I1", "value": -128}),
    (sefta.I2(-2), {"type": "VT_I2", "value": -2}),
    (sefta.UI1(255), {"type": "VT_UI1", "value": 255}),
    (sefta.UI2(65535), {"type": "VT_UI2", "value": 65535}),
    (sefta.UI4(2**32 - 1), {"type": "VT_UI4", "value": 2**32 - 1}),
    # Integers beyond 2**53 are written as JSON strings, so that JSON tools
    # that read numbers as doubles keep them whole.
    (sefta.UI8(2**64 - 1), {"type": "VT_UI8", "value": str(2**64 - 1)}),
    (sefta.Value(VT.INT, 3), {"type": "VT_INT", "value": 3}),
    (sefta.Value(VT.UINT, 4), {"type": "VT_UINT", "value": 4}),
    (0.1, {"type": "VT_R8", "value": 0.1}),
    (float("inf"), {"type": "VT_R8", "value": "0x7FF0000000000000"}),
    (sefta.R4(0.1), {"type": "VT_R4", "value": 0.10000000149011612}),
    ("Grüße, 世界 😀", {"type": "VT_BSTR", "value": "Grüße, 世界 😀"}),
    # OLE Automation dates, as the command's own date parser gives them.
    (dt.datetime(2024, 5, 1, 12, 0), {"type": "VT_DATE", "value": 45413.5}),
    (dt.datetime(1899, 12, 29, 6, 0), {"type": "VT_DATE", "value": -1.25}),
    (dt.date(1900, 1, 1), {"type": "VT_DATE", "value": 2.0}),
    (Decimal("-922337203685477.5808"), {"type": "VT_CY", "value": "-922337203685477.5808"}),
    (Decimal("12.5"), {"type": "VT_CY", "value": "12.5"}),
    (sefta.Value(VT.ERROR, 0x80004005), {"type": "VT_ERROR", "value": "0x80004005"}),
]


def test_the_command_reads_every_value_python_wrote(db_path, tool):
    collection = sefta.Collection()
    for number, (value, _) in enumerate(SHOWN, start=1):
        collection.add_property(f"V{number}", value, id=number)
    collection.add_property("Hidden", "h", id=100, flags=sefta.PROP_HIDDEN, category="Secret")
    collection.add_resource("Printer", "WS-FRONT", 2, id=101, folder="/printers/front")
    collection.add_resource("Printer", "WS-BACK", -1, id=102)
    with sefta.open(db_path) as db:
        db.save(collection, user=4711)
    shown = tool.show(db_path, user=4711)
    values = {p["name"]: p["value"] for p in shown["properties"]}
    for number, (_, expected) in enumerate(SHOWN, start=1):
        assert values[f"V{number}"] == expected, SHOWN[number - 1][0]
    hidden = next(p for p in shown["properties"] if p["name"] == "Hidden")
    assert (hidden["id"], hidden["flags"], hidden["category"]) == (100, 0x403, "Secret")
    assert [(r["id"], r["workstation"], r["level"], r["folder"]) for r in shown["resources"]] == [
        (101, "WS-FRONT", 2, "/printers/front"),
        (102, "WS-BACK", -1, None),
    ]
    assert shown["size"] == len(bytes(collection))


def test_the_command_lists_checks_and_opens_appended_buffers(db_path, tool):
    inner = sefta.Collection()
    inner.add_property("Inner", 1, id=1)
    outer = sefta.Collection()
    outer.add_property("Outer", 2, id=2)
    outer.append(inner)
    with sefta.open(db_path) as db:
        db.save(outer, group=7)
        db.save(sefta.Collection(), slp_group=-1)
    listing = tool.run("list", "--db", db_path).stdout
    assert "group" in listing and "slp-group" in listing and "2 records" in listing
    tool.run("check", "--db", db_path)
    shown = tool.show(db_path, group=7)
    assert [(p["name"], p["buffer"]) for p in shown["properties"]] == [("Outer", []), ("Inner", [1])]


def test_the_c_example_reads_and_updates_what_python_wrote(db_path, c_example, tool):
    # examples/c/profile.c keeps user 42: Runs (VT_I4), Theme, Editor on WS-1.
    profile = sefta.Collection()
    profile.add_property("Runs", 41, id=1)
    profile.add_property("Theme", "dark", id=2, category="Display")
    profile.add_resource("Editor", "WS-1", 3, id=10, folder="/apps/editor")
    with sefta.open(db_path) as db:
        db.save(profile, user=42)
    run = subprocess.run([c_example, str(db_path)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "Runs = 42" in run.stdout and "Theme = dark" in run.stdout
    assert "resource Editor on WS-1: level 3" in run.stdout
    shown = tool.show(db_path, user=42)
    assert {p["name"]: p["value"]["value"] for p in shown["properties"]} == {"Runs": 42, "Theme": "dark"}
