"""Fixtures of the package's tests.

The CTest tests (python/CMakeLists.txt) set SEFTA_LIBRARY to the build's
library, SEFTA_TOOL to the `sefta` command, SEFTA_C_EXAMPLE to the C example
(examples/c/profile.c), SEFTA_CC to the C compiler and SEFTA_SOURCE_DIR to
the source tree. By hand, from the source tree after a build:

    SEFTA_LIBRARY=build/out/libsefta.so SEFTA_TOOL=build/bin/sefta \
    SEFTA_C_EXAMPLE=build/python/profile-c PYTHONPATH=python \
        python3 -m pytest python/tests
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE_DIR = pathlib.Path(
    os.environ.get("SEFTA_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])
)
sys.path.insert(0, str(SOURCE_DIR / "python"))

import sefta  # noqa: E402
from sefta import _library  # noqa: E402


def _required(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set (python/tests/conftest.py says what to set)")
    return value


@pytest.fixture
def db_path(tmp_path) -> pathlib.Path:
    return tmp_path / "test.db"


@pytest.fixture
def db(db_path):
    with sefta.open(db_path) as database:
        yield database


class Tool:
    """The `sefta` command."""

    def __init__(self, path: str) -> None:
        self.path = path

    def run(self, *args, check=True) -> subprocess.CompletedProcess:
        result = subprocess.run(
            [self.path, *map(str, args)], capture_output=True, text=True, timeout=120
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"sefta {' '.join(map(str, args))} exited with {result.returncode}:\n"
                f"{result.stdout}\n{result.stderr}"
            )
        return result

    def show(self, db, **record) -> dict:
        ((kind, id),) = record.items()
        option = "--" + kind.replace("_", "-")
        return json.loads(self.run("show", "--db", db, option, id, "--json").stdout)


@pytest.fixture
def tool() -> Tool:
    return Tool(_required("SEFTA_TOOL"))


@pytest.fixture
def c_example() -> str:
    return _required("SEFTA_C_EXAMPLE")


class DeleteCounter:
    """Records the SeftaImpDeleteImpHandle and SeftaCloseDb calls, in order,
    by putting a recording wrapper in place of the library functions."""

    def __init__(self, monkeypatch) -> None:
        self.deleted: list = []
        self.closed: list = []
        functions = _library.load().functions
        for name, calls in (("SeftaImpDeleteImpHandle", self.deleted), ("SeftaCloseDb", self.closed)):
            real = functions[name]

            def recording(handle, *rest, _real=real, _calls=calls):
                _calls.append(handle)
                return _real(handle, *rest)

            monkeypatch.setitem(functions, name, recording)

    def deletes_during(self, work) -> list:
        """The handles that `work()` deleted, in order."""
        start = len(self.deleted)
        work()
        return self.deleted[start:]

    def closes_during(self, work) -> list:
        start = len(self.closed)
        work()
        return self.closed[start:]


@pytest.fixture
def counter(monkeypatch) -> DeleteCounter:
    return DeleteCounter(monkeypatch)
