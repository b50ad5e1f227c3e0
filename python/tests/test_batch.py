"""Batches (SeftaBeginBatch, SeftaCommitBatch, SeftaAbortBatch): the saves
and deletes of a with block are one durable transaction, all or nothing."""

from __future__ import annotations

import pytest

import sefta
from sefta import Kind


def profile(value) -> sefta.Collection:
    collection = sefta.Collection()
    collection.add_property("Value", value, id=1)
    return collection


def stored(db_path) -> dict:
    """What another connection sees: (kind, id) -> Value."""
    with sefta.open(db_path, read_only=True) as other:
        return {
            (kind, id): other.load(kind, id).properties["Value"].value
            for kind, id in other.records()
        }


def test_a_batch_commits_its_saves_and_deletes_together(db_path):
    with sefta.open(db_path) as db:
        db.save(profile("old"), user=3)
        with db.batch() as same:
            assert same is db
            db.save(profile(1), user=1)
            db.save(profile(2), group=2)
            db.delete(user=3)
            db.save_bytes(bytes(profile(4)), slp_group=4)
        assert stored(db_path) == {(Kind.GROUP, 2): 2, (Kind.USER, 1): 1, (Kind.SLP_GROUP, 4): 4}


def test_a_batch_that_raises_leaves_nothing_behind(db_path):
    with sefta.open(db_path) as db:
        db.save(profile("kept"), user=3)
        with pytest.raises(RuntimeError, match="host's own fault"):
            with db.batch():
                db.save(profile(1), user=1)
                db.delete(user=3)
                db.save(profile("changed"), user=3)
                raise RuntimeError("the host's own fault")
        assert stored(db_path) == {(Kind.USER, 3): "kept"}
        # The handle goes on working outside a batch, and in the next one.
        db.save(profile(5), user=5)
        with db.batch():
            db.save(profile(6), user=6)
    assert stored(db_path) == {(Kind.USER, 3): "kept", (Kind.USER, 5): 5, (Kind.USER, 6): 6}


def test_a_failing_call_inside_a_batch_abandons_the_whole_batch(db_path):
    with sefta.open(db_path) as db:
        with pytest.raises(sefta.RepositoryFailure):
            with db.batch():
                db.save(profile(1), user=1)
                db.delete(user=404)  # no such record
        assert db.records() == []
    assert stored(db_path) == {}


def test_closing_the_database_abandons_its_batch(db_path):
    db = sefta.open(db_path)
    with pytest.raises(sefta.ProgrammingError, match="closed inside the batch"):
        with db.batch():
            db.save(profile(1), user=1)
            db.close()
    assert stored(db_path) == {}


def test_batches_do_not_nest(db_path):
    with sefta.open(db_path) as db:
        with db.batch():
            db.save(profile(1), user=1)
            with pytest.raises(sefta.ProgrammingError, match="do not nest"):
                with db.batch():
                    pass
        assert stored(db_path) == {(Kind.USER, 1): 1}
