"""Errors: one class per status, with the call's own messages; passwords
never shown; a missing library or function named clearly."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys
import threading

import pytest

import sefta
from sefta import _abi, _errors, _library


@pytest.mark.parametrize(
    "status,cls,builtin",
    [
        (1, sefta.InvalidParameter, ValueError),
        (2, sefta.OperationFailed, None),
        (3, sefta.OnAppendedBuffer, None),
        (4, sefta.AlreadyExists, None),
        (5, sefta.StreamFailure, None),
        (6, sefta.RepositoryFailure, None),
        (7, sefta.Merged, None),
        (8, sefta.NotFound, KeyError),
        (9, sefta.MergeEnded, None),
        (300, sefta.MergeEnded, None),
    ],
)
def test_each_status_has_its_class(status, cls, builtin):
    error = _errors.for_status(status, "SeftaSomething", ["first", "second"], "doing it")
    assert type(error) is cls and isinstance(error, sefta.Error)
    if builtin:
        assert isinstance(error, builtin)
    assert error.status == status and error.function == "SeftaSomething"
    assert str(error) == (
        f"SeftaSomething doing it: {_errors.describe(status)} (status {status}): first; second"
    )
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls and (copy.status, copy.messages, str(copy)) == (status, error.messages, str(error))


def test_an_error_carries_the_failure_messages_of_its_own_call_only():
    collection = sefta.Collection()
    with pytest.raises(sefta.StreamFailure) as first:
        sefta.Collection.from_bytes(b"\x05")
    assert first.value.messages and all("erializ" in m for m in first.value.messages)
    # A later failure does not repeat the earlier call's messages.
    with pytest.raises(sefta.InvalidParameter) as second:
        collection.append(b"")
    assert not set(first.value.messages) & set(second.value.messages)
    assert second.value.function == "SeftaAppend"
    assert all(m in str(second.value) for m in second.value.messages)


def test_messages_of_another_thread_stay_out_of_a_call():
    stop = threading.Event()

    def fail_repeatedly():
        while not stop.is_set():
            try:
                sefta.Collection.from_bytes(b"\x05")
            except sefta.StreamFailure:
                pass

    noise = threading.Thread(target=fail_repeatedly)
    noise.start()
    try:
        collection = sefta.Collection()
        for _ in range(100):
            with pytest.raises(sefta.InvalidParameter) as raised:
                collection.append(b"")
            assert all("SeftaAppend" in m for m in raised.value.messages)
    finally:
        stop.set()
        noise.join()


def test_the_library_messages_also_reach_the_logger(caplog):
    with caplog.at_level("DEBUG", logger="sefta"):
        with pytest.raises(sefta.StreamFailure):
            sefta.Collection.from_bytes(b"\x05")
    assert any(r.name == "sefta" and "library failure" in r.getMessage() for r in caplog.records)


def test_passwords_never_appear_in_an_error_or_a_name(tmp_path):
    uri = "postgresql://bob:s3cr3t-pw@127.0.0.1:1/app?connect_timeout=1"
    with pytest.raises(sefta.RepositoryFailure) as refused:
        sefta.open(uri)
    shown = str(refused.value)
    assert "s3cr3t-pw" not in shown and "***" in shown
    assert "bob:***@127.0.0.1" in shown
    assert sefta.mask_connect_info(uri) == "postgresql://bob:***@127.0.0.1:1/app?connect_timeout=1"
    path = str(tmp_path / "plain.db")
    assert sefta.mask_connect_info(path) == path
    with sefta.open(path) as db:
        assert db.connect_info == path and path in repr(db)


def test_a_function_the_library_lacks_is_named(monkeypatch):
    monkeypatch.setitem(_abi.LATER_PROTOTYPES, "SeftaNoSuchFunction", (_abi.SeftaStatus, []))
    with pytest.raises(sefta.NotSupportedError) as missing:
        _library.call("SeftaNoSuchFunction", later=True)
    assert missing.value.function == "SeftaNoSuchFunction"
    assert sefta.library_path() in str(missing.value)
    assert isinstance(missing.value, sefta.OperationFailed)


def test_a_library_that_does_not_load_is_named(tmp_path):
    script = (
        "import sefta\n"
        "try:\n"
        "    sefta.Collection()\n"
        "except sefta.LibraryNotFound as error:\n"
        "    assert isinstance(error, OSError)\n"
        "    print(error)\n"
    )
    environment = dict(os.environ, SEFTA_LIBRARY=str(tmp_path / "libnothing.so"))
    result = subprocess.run(
        [sys.executable, "-c", script], env=environment, capture_output=True, text=True, check=True
    )
    assert "SEFTA_LIBRARY=" in result.stdout and "libnothing.so" in result.stdout
