"""No leak of the library's memory through the package, in the sanitizer
build (tools/test-sanitize.sh): a workload over every path that owns a
handle or a buffer runs with LeakSanitizer on, and every leak whose stack
passes through libsefta fails the test. (The interpreter's own allocations
that it keeps at exit are reported too; those are not looked at.)"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

WORKLOAD = textwrap.dedent(
    """
    import gc, sys
    import sefta
    from sefta import AddMode, Search

    path = sys.argv[1]
    for round in range(3):
        c = sefta.Collection()
        c.add_property("Language", "en-GB", category="Display")
        c.add_property("Hidden", 2**40, flags=sefta.PROP_HIDDEN)
        c.properties["Theme"] = "dark"
        c.add_resource("Printer", "WS1", 1, folder="/p")
        c.add_resource("Printer", "WS2", 2)
        c.merge_callback = lambda existing, new: (existing.workstation + "+", 5)
        c.add_resource("Printer", "WS3", 3, mode=AddMode.JOIN)
        c.merge_callback = None
        assert c.properties["language"].value == "en-GB"
        assert c.resources.find("printer", "ws2").level == 2
        assert c.resources.find_by_folder("printer", "/p") is not None
        list(c), list(c.properties), list(c.all_properties), list(c.resources), len(c)
        data = bytes(c)
        copy = sefta.Collection.from_bytes(data)
        c.append(data)
        c.append(copy)
        c.expand(mode=AddMode.OVERRIDE, search=Search.NAME)
        target = sefta.Collection()
        target.take_from(copy)
        del c.properties["theme"]
        c.remove_resource("Printer", "WS1+")
        for bad in (b"", b"\\x05", data[:-2]):
            try:
                sefta.Collection.from_bytes(bad)
            except sefta.Error:
                pass
        try:
            c.append(b"")
        except sefta.Error:
            pass
        try:
            c.add_property("X", 1, mode=AddMode.EXCLUSIVE)
            c.add_property("X", 1, mode=AddMode.EXCLUSIVE)
        except sefta.AlreadyExists:
            pass
        with sefta.open(path) as db:
            db.save(target, user=round)
            db.save_bytes(data, group=round)
            db.save_bytes(b"\\x00\\x07bad", slp_group=round)
            db.records(), db.check()
            db.delete(group=round)
            other = sefta.open(path, read_only=True)
            try:
                other.save(target, user=99)
            except sefta.RepositoryFailure:
                pass
            del other
        try:
            sefta.open("postgresql://u:pw@127.0.0.1:1/db?connect_timeout=1")
        except sefta.Error:
            pass
        target.close()
        copy = None
        gc.collect()
    # Left for the interpreter's exit to release.
    kept = sefta.Collection()
    kept.add_property("Kept", 1)
    kept_db = sefta.open(path)
    """
)


@pytest.mark.skipif(
    not os.environ.get("SEFTA_SANITIZED"),
    reason="needs the AddressSanitizer build (tools/test-sanitize.sh)",
)
def test_the_package_leaks_none_of_the_librarys_memory(tmp_path):
    log = tmp_path / "lsan"
    environment = dict(
        os.environ,
        ASAN_OPTIONS=f"detect_leaks=1:exitcode=0:log_path={log}",
        LSAN_OPTIONS="report_objects=0",
    )
    run = subprocess.run(
        [sys.executable, "-c", WORKLOAD, str(tmp_path / "leaks.db")],
        capture_output=True, text=True, timeout=600, env=environment,
    )
    assert run.returncode == 0, run.stderr
    reports = "".join(p.read_text() for p in tmp_path.glob("lsan*"))
    assert "ERROR: AddressSanitizer" not in reports.replace("ERROR: AddressSanitizer: detected memory leaks", "")
    blocks = [b for b in reports.split("\n\n") if "leak of" in b]
    ours = [b for b in blocks if "libsefta" in b]
    assert ours == [], "\n\n".join(ours)
