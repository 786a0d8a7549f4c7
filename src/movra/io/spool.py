"""The spool of a writer: its rows in memory up to a budget, past it in a private SQLite file.

A writer that must hold what it read (translations by unit id, a key tree, replacement
plans) keeps its rows in its own structures while they fit in `SPOOL_MEMORY_BYTES`,
charging each row's size to its `Spool`. The first charge past the budget tells it to
spill: it opens the spool's database (`Spool.database`), moves what it holds there, and
works on the database from then on. Small and medium inputs never open one; huge ones
stay flat in memory.

The database is a private file in a fresh "movra-<purpose>-" folder of the temporary
location, journal and synchronous writes off; the folder goes when the spool closes,
whatever happens. A database that cannot grow on a full file system is raised as the
OSError (ENOSPC) naming its file.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.io.leftovers import full_spool_error

if TYPE_CHECKING:
    import sqlite3

__all__ = ["ROW_OVERHEAD_BYTES", "SPOOL_MEMORY_BYTES", "Spool"]

SPOOL_MEMORY_BYTES = 256 << 20
"""The bytes of rows a writer's spool holds in memory before it moves them to its
private SQLite file: each row counts its texts' lengths and `ROW_OVERHEAD_BYTES`. A
million units of short texts stay in memory (a few hundred MB as Python objects); larger
documents spool, in flat memory. 0 sends every row to the database. Read when a spool
opens."""

ROW_OVERHEAD_BYTES = 64
"""What a row held in memory is charged beyond its texts' lengths."""

_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
)
_NO_PAGE_SIZE = "could not determine SQLite page size"


class Spool:
    """The memory budget and, once spilled, the private database of one writer's rows.

    ``prefix`` names the spool's folder ("movra-<purpose>-"), ``name`` its database file;
    ``pragmas`` are run first when the database is made (a page size), ``schema`` last; ``max_bytes`` bounds the database's
    size; ``isolation_level`` and ``check_same_thread`` are passed to the connection.
    Closing (or leaving the ``with`` block) closes the database and removes its folder;
    an error of a full database raised inside the block leaves it as the OSError
    (ENOSPC) naming the file.
    """

    __slots__ = (
        "_prefix",
        "_name",
        "_pragmas",
        "_schema",
        "_max_bytes",
        "_isolation_level",
        "_check_same_thread",
        "_budget",
        "_held",
        "_directory",
        "_connection",
    )

    def __init__(
        self,
        prefix: str,
        name: str,
        *,
        pragmas: Iterable[str] = (),
        schema: Iterable[str] = (),
        max_bytes: int | None = None,
        isolation_level: str | None = "",
        check_same_thread: bool = True,
    ) -> None:
        self._prefix = prefix
        self._name = name
        self._pragmas = tuple(pragmas)
        self._schema = tuple(schema)
        self._max_bytes = max_bytes
        self._isolation_level = isolation_level
        self._check_same_thread = check_same_thread
        self._budget = SPOOL_MEMORY_BYTES
        self._held = 0
        self._directory: str | None = None
        self._connection: sqlite3.Connection | None = None

    def __enter__(self) -> Spool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        path = self.path
        self.close()
        if exc_value is not None and path is not None:
            full = full_spool_error(exc_value, path)
            if full is not None:
                raise full from exc_value

    @property
    def budget(self) -> int:
        """The bytes this spool may hold in memory."""
        return self._budget

    @property
    def held(self) -> int:
        """The bytes charged so far, and not yet spilled."""
        return self._held

    @property
    def spilled(self) -> bool:
        """Whether the rows are in the database."""
        return self._connection is not None

    @property
    def path(self) -> str | None:
        """The database file; none before the spill."""
        if self._directory is None:
            return None
        return os.path.join(self._directory, self._name)

    def charge(self, size: int) -> bool:
        """Count ``size`` more bytes held in memory; true once they pass the budget (the
        rows are to be spilled), and from then on."""
        self._held += size
        return self._held > self._budget

    def fits(self, size: int) -> bool:
        """Whether ``size`` bytes, held alone, would stay within the budget."""
        return size <= self._budget

    def folder(self) -> str:
        """The spool's private folder, made on first use; it holds the database, and
        whatever else the writer spools there goes with it."""
        if self._directory is None:
            from movra.io.leftovers import spool_directory

            self._directory = spool_directory(self._prefix)
        return self._directory

    def database(self) -> sqlite3.Connection:
        """The spool's database, made on first use with the schema; the budget is spent."""
        connection = self._connection
        if connection is not None:
            return connection
        import sqlite3

        path = os.path.join(self.folder(), self._name)
        try:
            options: dict[str, Any] = {
                "isolation_level": self._isolation_level,
                "check_same_thread": self._check_same_thread,
            }
            connection = sqlite3.connect(path, **options)
            try:
                for statement in (*self._pragmas, *_PRAGMAS):
                    connection.execute(statement)
                if self._max_bytes is not None:
                    row = connection.execute("PRAGMA page_size").fetchone()
                    if row is None:
                        raise RuntimeError(_NO_PAGE_SIZE)
                    pages = max(1, self._max_bytes // int(row[0]))
                    connection.execute(f"PRAGMA max_page_count={pages}")
                for statement in self._schema:
                    connection.execute(statement)
            except BaseException:
                # The set-up error is the one reported.
                with contextlib.suppress(Exception):
                    connection.close()
                raise
        except BaseException as error:
            self.close()
            full = full_spool_error(error, path)
            if full is not None:
                raise full from error
            raise
        self._connection = connection
        self._held = 0
        return connection

    def close(self) -> None:
        """Close the database and remove its folder; safe to call again. The folder goes
        even when closing fails; that failure is raised afterwards."""
        connection, self._connection = self._connection, None
        directory, self._directory = self._directory, None
        try:
            if connection is not None:
                connection.close()
        finally:
            if directory is not None:
                import shutil

                shutil.rmtree(directory, ignore_errors=True)


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
