"""The cyclic collector pause shared by reads and writes."""

from __future__ import annotations

import gc
import threading

import pytest

from movra._collector import paused_collector


@pytest.fixture
def collector_on():
    was = gc.isenabled()
    gc.enable()
    yield
    # As found, whatever the test left.
    if was:
        gc.enable()
    else:
        gc.disable()


def test_nested_pauses_resume_when_the_outer_one_ends(collector_on):
    with paused_collector():
        with paused_collector():
            assert not gc.isenabled()
        assert not gc.isenabled()
    assert gc.isenabled()


def test_an_error_inside_still_resumes(collector_on):
    with pytest.raises(RuntimeError), paused_collector():
        raise RuntimeError("boom")
    assert gc.isenabled()


def test_a_collector_off_before_stays_off(collector_on):
    gc.disable()
    with paused_collector():
        pass
    assert not gc.isenabled()


def test_overlapping_pauses_in_threads_resume_after_the_last(collector_on):
    # The first thread ends its pause while the second is still inside its own: the
    # collector must stay off until the second ends too.
    inside = threading.Event()
    first_done = threading.Event()
    seen: list[bool] = []

    def second() -> None:
        with paused_collector():
            inside.set()
            first_done.wait(5)
            seen.append(gc.isenabled())

    with paused_collector():
        worker = threading.Thread(target=second)
        worker.start()
        assert inside.wait(5)
    first_done.set()
    worker.join(5)
    assert seen == [False]
    assert gc.isenabled()
