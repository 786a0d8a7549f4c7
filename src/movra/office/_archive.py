"""The ZIP archive an Office package is read through."""

from __future__ import annotations

import zipfile
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from movra.office.backend import _KeptMembers


class _OfficeArchive(zipfile.ZipFile):
    """A package open for reading; the members read whole from it go into ``kept``
    (when set) and are read from there again."""

    kept: _KeptMembers | None = None
