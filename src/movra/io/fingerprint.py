"""The fingerprint a unit keeps of the file it was read from, and the check made with it."""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import hashlib  # noqa: F401 - bound at the first digest

FINGERPRINT_KEY = "source_fingerprint"
# The same fingerprint as an Office unit or document records it.
OFFICE_FINGERPRINT_KEY = "office.source_fingerprint"

# Where the exchange files carry the fingerprint of the document they were written
# from: a TMX header prop (kept by the TMX readers as a "property." key), a PO
# header field, and a prop of the XLIFF file header's "movra" prop-group (its
# readers give it back to every unit of the file, under FINGERPRINT_KEY).
TMX_FINGERPRINT_PROP = "x-movra-source-fingerprint"
TMX_FINGERPRINT_KEY = "property.x_movra_source_fingerprint"
PO_FINGERPRINT_FIELD = "X-Movra-Source-Fingerprint"
XLIFF_PROP_GROUP = "movra"
XLIFF_FINGERPRINT_PROP = "source-fingerprint"

_CHUNK_BYTES = 1 << 20
_CHANGED = (
    "{label} unit {unit_id!r} was read from a different source: {path!r} is not the file "
    "its extensions['source_fingerprint'] names"
)


_EXCHANGE_CHANGED = (
    "{label} source {path!r} is not the file this document was exported from: "
    "it has changed since (its fingerprint is not the {fingerprint!r} the exchange file names)"
)
_UNITS_OF_TWO_SOURCES = (
    "unit {unit_id!r} was read from another source ({found!r}) than the units before it "
    "({expected!r}): one exchange file holds the units of one source document"
)


def _text(value: object) -> str | None:
    return value if isinstance(value, str) and value else None


def unit_fingerprint(extensions: Mapping[str, Any]) -> str | None:
    """The source fingerprint a unit records, or none."""
    return _text(extensions.get(FINGERPRINT_KEY)) or _text(extensions.get(OFFICE_FINGERPRINT_KEY))


def exchange_fingerprint(extensions: Mapping[str, Any]) -> str | None:
    """The source fingerprint a document read from TMX or PO carries in its header, or none."""
    found = _text(extensions.get(TMX_FINGERPRINT_KEY))
    if found is not None:
        return found
    metadata = extensions.get("po_metadata_json")
    if isinstance(metadata, str) and PO_FINGERPRINT_FIELD in metadata:
        import json

        try:
            fields = json.loads(metadata)
        except ValueError:
            return None
        if isinstance(fields, dict):
            return _text(fields.get(PO_FINGERPRINT_FIELD))
    return None


def written_fingerprint(
    document_extensions: Mapping[str, Any], unit_extensions: Mapping[str, Any] | None
) -> str | None:
    """The fingerprint an exchange file written from a document carries: the document's
    own, else that of its first unit; none for a file without units (``unit_extensions``
    none), which has nothing to write back."""
    if unit_extensions is None:
        return None
    return (
        _text(document_extensions.get(OFFICE_FINGERPRINT_KEY))
        or exchange_fingerprint(document_extensions)
        or unit_fingerprint(unit_extensions)
    )


def put_back(first: Any, rest: Iterator[Any]) -> Iterator[Any]:
    """``first``, then the items of ``rest``; the first is held no longer than it is needed."""
    item, first = first, None
    yield item
    item = None
    yield from rest


def check_one_source(expected: str | None, extensions: Mapping[str, Any], unit_id: str) -> None:
    """Refuse a unit of another source than the one an exchange file's header names."""
    if expected is None:
        return
    found = unit_fingerprint(extensions)
    if found is not None and found != expected:
        raise ValueError(
            _UNITS_OF_TWO_SOURCES.format(unit_id=unit_id, found=found, expected=expected)
        )


def check_exchange_source(
    extensions: Mapping[str, Any],
    fingerprint: str,
    *,
    label: str,
    path: str | os.PathLike[str],
    error: type[Exception] = ValueError,
) -> None:
    """Refuse to write a document read from an exchange file into a source that has
    changed since the file was written."""
    expected = exchange_fingerprint(extensions)
    if expected is not None and expected != fingerprint:
        raise error(
            _EXCHANGE_CHANGED.format(label=label, path=os.fspath(path), fingerprint=expected)
        )


def file_fingerprint(path: str | os.PathLike[str]) -> str:
    """'sha256:' and the lower-case hexadecimal SHA-256 digest of the file's bytes."""
    global hashlib
    if "hashlib" not in globals():
        import hashlib  # bound as this module's name, where it can be replaced
    digest = hashlib.sha256()
    with Path(path).open("rb") as stream:
        while chunk := stream.read(_CHUNK_BYTES):
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


def check_same_source(
    extensions: Mapping[str, Any],
    fingerprint: str,
    *,
    label: str,
    unit_id: str,
    path: str | os.PathLike[str],
) -> None:
    """Refuse a unit whose recorded source is not the file about to be written into."""
    expected = extensions.get(FINGERPRINT_KEY)
    if isinstance(expected, str) and expected and expected != fingerprint:
        raise ValueError(_CHANGED.format(label=label, unit_id=unit_id, path=os.fspath(path)))


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"hashlib": ("hashlib", None)})
