"""One stream read at once by blocking and awaitable readers, on threads and two event loops, with deadlines and
cancels: every chunk reaches exactly one reader, each reader's chunks come in stream order, and every reader ends
with None. A read whose chunk waits for a loop that cannot take it (stopped) never makes another reader wait.

Each row (tests/support/read_scenarios.py) runs in a fresh process under a time limit, many streams at once."""
import json
import sys

import pytest

from support import read_scenarios, sanitizers
from support.chat import paced
from support.children import child_environment, run_child
from support.fake_provider import FakeProvider

ROW_TIMEOUT = 60.0
# The read held for a stopped loop: the whole row, with `timeout_secs` 3, ends within this.
STOPPED_LOOP_SECONDS = 4.0


def served(chunks, first_gap):
    reply = paced([str(k) for k in range(chunks)], read_scenarios.GAP)
    reply["pieces"][0]["sleep"] = first_gap
    return {**reply, "repeat": -1}


def run_row(name, chunks, tmp_path, first_gap=read_scenarios.GAP):
    with FakeProvider(backlog=256) as fake:
        fake.script("/v1/chat/completions", served(chunks, first_gap))
        argv = [sys.executable, read_scenarios.__file__, name, fake.url, str(tmp_path)]
        out, err, problems = run_child(argv, child_environment(), ROW_TIMEOUT)
    assert not problems, f"{problems}\n--- stderr (tail)\n{err[-3000:]}"
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("name", read_scenarios.ROWS)
def test_mixed_readers_share_every_chunk_exactly_once_in_order(name, tmp_path):
    result = run_row(name, read_scenarios.CHUNKS, tmp_path)
    assert result["chunks"] == result["streams"] * read_scenarios.CHUNKS
    assert {k: result[k] for k in ("lost", "duplicated", "out_of_order", "bad_ends")} == {
        "lost": 0, "duplicated": 0, "out_of_order": 0, "bad_ends": 0}, result
    # Under the sanitizers the second loop of "two loops" may still be left with no chunk in a full run, however
    # its deadlines are stretched; there the row checks what it read, and the plain run shows every reader served.
    if not (sanitizers.LOGS and name == "two loops"):
        assert all(result["shares"]), f"a reader got no chunk: the row proved nothing ({result})"


def test_a_read_held_for_a_stopped_loop_does_not_hold_up_a_read_of_another(tmp_path):
    # The second chunk comes late enough for the read that waits for it to be made first, on a loaded machine too.
    result = run_row("stopped loop", read_scenarios.STOPPED_LOOP_CHUNKS, tmp_path, first_gap=0.3)
    assert {k: result[k] for k in ("lost", "duplicated", "out_of_order", "bad_ends")} == {
        "lost": 0, "duplicated": 0, "out_of_order": 0, "bad_ends": 0}, result
    assert result["held_read_pending"], "the stopped loop's read was completed"
    assert result["seconds"] < STOPPED_LOOP_SECONDS, result
