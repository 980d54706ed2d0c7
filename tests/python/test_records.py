"""Diagnostic records for programs: the facts of a record in its fields, and one record at the end
of each call that changes or looks at the workspace, with its counts and duration."""

import logging
import os

import pytest

from brindlex import Workspace
from conftest import write


def ended(log):
    return [r for r in log.records if r.name == "brindlex.call" and r.event == "call ended"]


def test_a_call_ends_with_one_record_of_its_counts_and_duration(tmp_path, brindlex_log):
    logging.getLogger("brindlex").setLevel(logging.INFO)
    write(tmp_path / "src" / "a.txt", b"a")
    write(tmp_path / "src" / "d" / "b.txt", b"b")
    ws = Workspace.init(tmp_path / "ws", "reflink")
    brindlex_log.records.clear()
    ws.map(tmp_path / "src", "/m")
    [record] = ended(brindlex_log)
    assert record.fields["method"] == "Workspace.map"
    assert float(record.fields["seconds"]) >= 0
    assert {k: record.fields[k] for k in ("entries_added", "errors", "dirs_created")} == \
        {"entries_added": "4", "errors": "0", "dirs_created": "2"}
    # One per call, after every other record of it.
    assert brindlex_log.records[-1] is record

    brindlex_log.records.clear()
    ws.refresh()
    [record] = ended(brindlex_log)
    assert (record.fields["method"], record.fields["added"], record.fields["errors"]) == \
        ("Workspace.refresh", "0", "0")
    ws.verify()
    assert ended(brindlex_log)[-1].fields["items"] == "0"  # a list: its length

    # A quick query tells nothing: its record would cost more than the call.
    brindlex_log.records.clear()
    ws.stat("/m/a.txt"), ws.exists("/m"), ws.status(), ws.rglob("/**")
    assert ended(brindlex_log) == []


def test_a_call_that_raises_says_what_and_still_raises(tmp_path, brindlex_log):
    logging.getLogger("brindlex").setLevel(logging.INFO)
    with pytest.raises(FileNotFoundError):
        Workspace.open(tmp_path / "none")
    [record] = ended(brindlex_log)
    assert (record.fields["method"], record.fields["raised"]) == ("Workspace.open", "FileNotFoundError")


def test_no_record_is_made_for_nobody(tmp_path, brindlex_log):
    logging.getLogger("brindlex").setLevel(logging.WARNING)
    ws = Workspace.init(tmp_path / "ws", "virtual")
    ws.mkdir("/d")
    assert ended(brindlex_log) == []


def test_the_manifest_records_carry_their_path_and_size_as_fields(tmp_path, brindlex_log):
    logging.getLogger("brindlex").setLevel(logging.INFO)
    ws = Workspace.init(tmp_path / "ws", "virtual")
    ws.mkdir("/d")
    saved = [r for r in brindlex_log.records if r.name == "brindlex.manifest" and r.event.startswith("saved manifest")]
    manifest = os.path.join(tmp_path, "ws", ".brindlex", "manifest.json")
    assert saved and saved[-1].fields == {"path": manifest, "bytes": str(os.path.getsize(manifest))}
