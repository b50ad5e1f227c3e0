#!/usr/bin/env python3
"""profile: the profile of user 4711 in the demo's database, from Python.

Usage: profile.py [DATABASE]    (default: sefta-demo.db in the current folder)

Make the database first with `sefta demo` (or bash tools/demo.sh). The
script lists the records, shows user 4711's properties and resources, counts
one more visit and sets the time of the last one, moves the front printer to
level 3, saves all of it in one batch, then reads the profile back read-only
and checks the database. Exit status 0 when what was read equals what was
saved.

It needs the sefta package (pip install ./python, or
PYTHONPATH=python) and the library (SEFTA_LIBRARY=build/out/libsefta.so in
a build tree; an installed package finds its own).
"""

import datetime
import os
import sys

import sefta

USER = 4711


def show(profile: sefta.Collection) -> None:
    print(f"  properties of user {USER}:")
    for prop in profile.properties.values():
        value = prop.value
        shown = value.isoformat(sep=" ") if isinstance(value, datetime.datetime) else repr(value)
        category = f"  [{prop.category}]" if prop.category else ""
        print(f"    {prop.name:<10} {shown:<22} {prop.type_name}{category}")
    print("  resources:")
    for res in profile.resources:
        print(f"    {res.name:<10} {res.workstation:<10} level {res.level}  {res.folder or '-'}")


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else "sefta-demo.db"
    if not os.path.exists(path):
        print(f"profile.py: no database at {path}; make it with `sefta demo --db {path}`",
              file=sys.stderr)
        return 1

    with sefta.open(path) as db:
        print(f"records in {path}:", ", ".join(f"{r.kind.label} {r.id}" for r in db.records()))
        profile = db.load(user=USER)
        if profile is None:
            print(f"profile.py: {path} holds no user {USER}; run `sefta demo --db {path}`",
                  file=sys.stderr)
            return 1
        show(profile)

        visits = profile.properties.get("Visits")
        profile.properties["Visits"] = (visits.value if visits else 0) + 1
        # OLE Automation dates hold no time zone: the local time, to the second.
        now = datetime.datetime.now().replace(microsecond=0)
        profile.properties["LastVisit"] = now
        # Override gives the member on the same workstation its new level.
        profile.add_resource("Printer", "WS-FRONT", 3, folder="/printers/front",
                             mode=sefta.AddMode.OVERRIDE)
        with db.batch():
            db.save(profile, user=USER)
        expected = {name: profile.properties[name].value for name in profile.properties}

    with sefta.open(path, read_only=True) as db:
        again = db.load(user=USER)
        report = db.check()
    got = {name: again.properties[name].value for name in again.properties}
    front = again.resources.find("printer", "ws-front")
    print(f"  saved: Visits = {got['Visits']}, LastVisit = {got['LastVisit']:%Y-%m-%d %H:%M:%S}, "
          f"Printer on WS-FRONT at level {front.level}")
    print(f"  check: {report.records} records, {'sound' if report.ok else 'FAULTS'}")
    for fault in report.faults:
        print(f"    FAULT {fault.what} {fault.kind.label if fault.kind is not None else ''} "
              f"{fault.id if fault.id is not None else ''}: {fault.text}")
    if got != expected or front.level != 3 or not report.ok:
        print("profile.py: what was read back differs from what was saved", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except sefta.Error as error:
        print(f"profile.py: {error}", file=sys.stderr)
        sys.exit(1)
