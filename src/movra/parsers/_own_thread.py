"""A parse pulled from any thread, run on one thread of its own.

lxml keeps a parser dictionary per thread: a pull parse resumed on a thread that has
parsed itself frees what another thread's dictionary holds. What may keep an lxml parse
open across pulls runs through `on_own_thread`, so that an event loop's pool or a
writer's worker may pull it: the IDML stories the compiled walk leaves, and an HTML
page's first feed and close (the two steps that bind the parse's dictionary).
"""

from __future__ import annotations

import contextvars
import sys
import threading
from collections.abc import Callable, Generator
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import queue

__all__ = ["on_own_thread"]

_PULL = "pull"
_CLOSE = "close"
_GIVEN, _ENDED, _RAISED, _CLOSED = range(4)


def _serve_pulls(
    make: Callable[[], Generator[Any, None, None]],
    requests: queue.SimpleQueue[tuple[str, contextvars.Context | None]],
    answers: queue.SimpleQueue[tuple[int, Any]],
) -> None:
    """Answers each pull with the next value of the generator `make` gives, until closed."""
    pass_ = make()
    while True:
        request, context = requests.get()
        if request == _CLOSE:
            try:
                pass_.close()
            except BaseException as error:
                answers.put((_RAISED, error))
            else:
                answers.put((_CLOSED, None))
            return
        assert context is not None
        try:
            answer: tuple[int, Any] = (_GIVEN, context.run(next, pass_))
        except StopIteration:
            answer = (_ENDED, None)
        except BaseException as error:
            answer = (_RAISED, error)
        del context
        answers.put(answer)
        del answer


def on_own_thread(
    make: Callable[[], Generator[Any, None, None]], name: str
) -> Generator[Any, None, None]:
    """The values of the generator `make` gives, each made on one thread of its own,
    named `name`.

    A pull runs in the puller's context and waits for its value, so nothing is read
    ahead. The thread ends when the pass is closed or collected.
    """
    import queue

    requests: queue.SimpleQueue[tuple[str, contextvars.Context | None]] = queue.SimpleQueue()
    answers: queue.SimpleQueue[tuple[int, Any]] = queue.SimpleQueue()
    thread = threading.Thread(
        target=_serve_pulls, args=(make, requests, answers), name=name, daemon=True
    )
    thread.start()
    pending = 0  # pulls whose answer has not been taken
    try:
        while True:
            requests.put((_PULL, contextvars.copy_context()))
            pending += 1
            kind, value = answers.get()
            pending -= 1
            if kind == _ENDED:
                return
            if kind == _RAISED:
                try:
                    raise value
                finally:
                    value = None
            yield value
            value = None
    finally:
        requests.put((_CLOSE, None))
        # A pass collected at exit: its thread may be stopped already, nothing answers.
        if not sys.is_finalizing():
            _wait_closed(answers, pending, thread)


def _wait_closed(
    answers: queue.SimpleQueue[tuple[int, Any]], pending: int, thread: threading.Thread
) -> None:
    """Waits for the close of an `on_own_thread` pass; raises what closing it raised."""
    # A pull cut short (an interrupt while waiting) is answered before the close is.
    kind, value = answers.get()
    while pending:
        pending -= 1
        value = None
        kind, value = answers.get()
    thread.join()
    if kind == _RAISED:
        try:
            raise value
        finally:
            value = None


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"queue": ("queue", None)})
