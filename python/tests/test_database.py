"""Databases: opening, saving, deleting, listing, checking, closing."""

from __future__ import annotations

import gc
import pathlib

import pytest

import sefta
from sefta import Kind


def profile(**values) -> sefta.Collection:
    collection = sefta.Collection()
    for name, value in values.items():
        collection.add_property(name, value)
    return collection


def test_records_are_listed_by_kind_then_id(db):
    for kind, id in [(Kind.USER, 10), (Kind.GROUP, 7), (Kind.USER, -3), (Kind.SLP_GROUP, 1), (Kind.USER, 2**40)]:
        db.save(profile(Id=id), kind, id)
    db.save(profile(), group=-(2**63))
    assert db.records() == [
        (Kind.GROUP, -(2**63)), (Kind.GROUP, 7),
        (Kind.USER, -3), (Kind.USER, 10), (Kind.USER, 2**40),
        (Kind.SLP_GROUP, 1),
    ]
    assert list(db) == db.records()
    assert db.records()[0].kind is Kind.GROUP and db.records()[0].kind.label == "group"


def test_saving_replaces_and_deleting_removes(db):
    db.save(profile(A=1), user=4711)
    db.save_bytes(bytes(profile(B=2)), user=4711)
    db.save(profile(), slp_group=5)
    db.delete(slp_group=5)
    assert db.records() == [(Kind.USER, 4711)]
    with pytest.raises(sefta.RepositoryFailure) as missing:
        db.delete(user=1)
    assert missing.value.function == "SeftaDeleteById" and "user 1" in str(missing.value)


@pytest.mark.parametrize(
    "arguments,error",
    [
        ({}, TypeError),
        ({"user": 1, "group": 2}, TypeError),
        ({"kind": Kind.USER}, TypeError),
        ({"kind": 3, "id": 1}, ValueError),
        ({"kind": Kind.USER, "id": 1, "user": 1}, TypeError),
        ({"user": "4711"}, TypeError),
        ({"user": True}, TypeError),
        ({"user": 2**63}, OverflowError),
    ],
)
def test_a_record_is_named_by_exactly_one_kind_and_an_id(db, arguments, error):
    with pytest.raises(error):
        db.save(profile(), **arguments)
    assert db.records() == []


def test_a_read_only_database_refuses_saves(db_path):
    with sefta.open(db_path) as db:
        db.save(profile(A=1), user=1)
    with sefta.open(db_path, read_only=True) as db:
        assert db.read_only and "read-only" in repr(db)
        with pytest.raises(sefta.RepositoryFailure):
            db.save(profile(A=2), user=1)
        assert db.records() == [(Kind.USER, 1)]
    with pytest.raises(sefta.RepositoryFailure) as missing:
        sefta.open(db_path.with_name("missing.db"), read_only=True)
    assert missing.value.function == "SeftaOpenDb" and "missing.db" in str(missing.value)


def test_what_names_no_lasting_database_is_refused(tmp_path):
    for target in ("", ":memory:", "file:x.db"):
        with pytest.raises(sefta.InvalidParameter):
            sefta.open(target)
    with pytest.raises(ValueError):
        sefta.open(str(tmp_path / "a\0b.db"))
    with pytest.raises(TypeError):
        sefta.open(42)


def test_the_check_names_each_corrupt_record(db):
    db.save(profile(A=1), user=1)
    db.save_bytes(b"\x00\x07garbage", user=9)
    db.save_bytes(b"\x00", group=3)
    report = db.check()
    assert report.records == 3 and not report.ok
    (fault,) = report.faults
    assert (fault.what, fault.kind, fault.id) == ("record", Kind.USER, 9)
    assert "deserialize" in fault.text
    db.delete(user=9)
    assert db.check() == sefta.CheckReport([], 2) and db.check().ok


def test_collections_outlive_their_database_but_a_closed_one_refuses_work(db_path):
    db = sefta.open(db_path)
    collection = profile(Language="en-GB")
    db.save(collection, user=1)
    db.close()
    db.close()
    assert db.closed and "closed" in repr(db)
    # The collection is the caller's own: it stays usable in memory.
    collection.properties["Theme"] = "dark"
    assert list(collection.properties) == ["Language", "Theme"]
    for use in (
        lambda: db.save(collection, user=1),
        lambda: db.save_bytes(b"\x00", user=1),
        lambda: db.delete(user=1),
        lambda: db.records(),
        lambda: db.check(),
        lambda: db.load(user=1),
        lambda: db.load_bytes(user=1),
        lambda: db.batch().__enter__(),
    ):
        with pytest.raises(sefta.ProgrammingError, match="closed"):
            use()
    closed_collection = profile()
    closed_collection.close()
    with sefta.open(db_path) as again:
        with pytest.raises(sefta.ProgrammingError):
            again.save(closed_collection, user=2)
        with pytest.raises(TypeError):
            again.save(b"\x00", user=2)


def test_closing_one_database_leaves_the_others_open(counter, tmp_path):
    # The library closes every database of the process with one SeftaCloseDb;
    # the package calls it when its last open database closes.
    gc.collect()
    first = sefta.open(tmp_path / "first.db")
    second = sefta.open(pathlib.Path(tmp_path / "second.db"))
    assert counter.closes_during(first.close) == []
    with pytest.raises(sefta.ProgrammingError):
        first.save(profile(), user=1)
    second.save(profile(A=1), user=1)
    # A database dropped without close() is closed the same way.
    sefta.open(tmp_path / "third.db").save(profile(B=2), user=3)
    assert second.records() == [(Kind.USER, 1)]
    with sefta.open(tmp_path / "first.db") as again:
        again.save(profile(), user=2)
    handle = second._handle
    assert counter.closes_during(lambda: (second.close(), second.close())) == [handle]
    with sefta.open(tmp_path / "third.db", read_only=True) as third:
        assert third.records() == [(Kind.USER, 3)]
    with sefta.open(tmp_path / "first.db", read_only=True) as first_again:
        assert first_again.records() == [(Kind.USER, 2)]


def test_a_dropped_database_is_closed(counter, db_path):
    gc.collect()
    dropped = [sefta.open(db_path)]
    handle = dropped[0]._handle
    assert counter.closes_during(dropped.clear) == [handle]
