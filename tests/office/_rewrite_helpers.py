"""Parts, spools and package builders for the Office rewriter tests."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from contextlib import contextmanager

from lxml import etree

from movra.data.structure import Data
from movra.io import spool as spool_module
from movra.office._rewrite_package import _RewriteProgress
from movra.office._spool import _TranslationSpool
from movra.office.models import OfficeWarning
from movra.office.options import OfficeExportOptions

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
WORD = f'xmlns:w="{W}"'
DRAWING = f'xmlns:a="{A}" xmlns:p="{P}"'


def word(body: str) -> etree._Element:
    return etree.fromstring(f"<w:document {WORD}><w:body>{body}</w:body></w:document>")


def slide(body: str, attributes: str = "") -> etree._Element:
    return etree.fromstring(f"<p:sld {DRAWING}{attributes}><p:cSld>{body}</p:cSld></p:sld>")


def texts(root: etree._Element, namespace: str = W) -> list[str | None]:
    return [node.text for node in root.iter(f"{{{namespace}}}t")]


@contextmanager
def spool(translations: Mapping[str, str]) -> Iterator[_TranslationSpool]:
    # Kept in the spool's database, where the marks of the rewrite can be read.
    held = spool_module.SPOOL_MEMORY_BYTES
    spool_module.SPOOL_MEMORY_BYTES = 0
    try:
        store = _TranslationSpool(
            [(key, Data(source="", target=value)) for key, value in translations.items()],
            None,
            OfficeExportOptions(),
        )
    finally:
        spool_module.SPOOL_MEMORY_BYTES = held
    try:
        yield store
    finally:
        store.close()


class Run:
    """One part rewrite: its progress and warnings."""

    def __init__(self) -> None:
        self.progress = _RewriteProgress()
        self.warnings: list[OfficeWarning] = []

    def __call__(
        self,
        rewrite: object,
        root: etree._Element,
        part: str,
        translations: Mapping[str, str],
        options: OfficeExportOptions | None = None,
    ) -> list[str]:
        """Run `rewrite` and return the ids the spool was left with unconsumed."""
        with spool(translations) as store:
            rewrite(  # type: ignore[operator]
                root,
                part,
                store,
                self.progress,
                options or OfficeExportOptions(),
                self.warnings,
                None,
            )
            return [
                key
                for key in translations
                if store.lookup(key) is not None and _unconsumed(store, key)
            ]


def _unconsumed(store: _TranslationSpool, key: str) -> bool:
    connection = store._connection
    assert connection is not None
    row = connection.execute(
        "SELECT consumed FROM translations WHERE unit_id = ?", (key,)
    ).fetchone()
    return bool(row) and row[0] == 0
