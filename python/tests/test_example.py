"""examples/python/profile.py against the database that `sefta demo` makes."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import SOURCE_DIR

EXAMPLE = SOURCE_DIR / "examples" / "python" / "profile.py"


def run_example(*args, cwd):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *map(str, args)],
        capture_output=True, text=True, timeout=120, cwd=cwd,
        env=dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python")),
    )


def test_the_example_runs_against_the_demo_database(tmp_path, tool):
    tool.run("demo", "--db", tmp_path / "sefta-demo.db")
    first = run_example(cwd=tmp_path)  # sefta-demo.db in the current folder
    assert first.returncode == 0, first.stderr
    assert "records in sefta-demo.db: user 4711" in first.stdout
    assert "Language   'en-GB'" in first.stdout and "[Display]" in first.stdout
    assert "saved: Visits = 2" in first.stdout and "at level 3" in first.stdout
    assert "check: 1 records, sound" in first.stdout
    second = run_example(tmp_path / "sefta-demo.db", cwd=tmp_path)
    assert second.returncode == 0, second.stderr
    assert "saved: Visits = 3" in second.stdout
    shown = tool.show(tmp_path / "sefta-demo.db", user=4711)
    assert {p["name"]: p["value"].get("value") for p in shown["properties"]}["Visits"] == 3


def test_the_example_says_what_is_missing(tmp_path):
    missing = run_example(tmp_path / "none.db", cwd=tmp_path)
    assert missing.returncode == 1
    assert "make it with `sefta demo --db" in missing.stderr
