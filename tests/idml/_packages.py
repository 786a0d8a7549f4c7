"""Small IDML packages built in the tests, and readers of what an export wrote."""

from __future__ import annotations

import zipfile
from collections.abc import Mapping
from pathlib import Path

from movra.data.structure import Data
from movra.parsers.idml.extraction import IdmlExtractor

PACKAGES = Path(__file__).parent.parent / "data" / "idml"
REAL_PACKAGES = sorted(PACKAGES.glob("*.idml"))

PKG_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
NO_STYLE = "CharacterStyle/$ID/[No character style]"
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def run(text: str | None = None, style: str | None = NO_STYLE, inner: str = "") -> str:
    """A CharacterStyleRange holding one Content (none when `text` is None) and `inner`."""
    attribute = "" if style is None else f' AppliedCharacterStyle="{style}"'
    content = "" if text is None else f"<Content>{text}</Content>"
    return f"<CharacterStyleRange{attribute}>{content}{inner}</CharacterStyleRange>"


def para(*runs: str) -> str:
    return "<ParagraphStyleRange>" + "".join(runs) + "</ParagraphStyleRange>"


def table(*cells: str) -> str:
    """A table whose cells each hold the given paragraph markup."""
    body = "".join(f'<Cell Name="{i}:0">{cell}</Cell>' for i, cell in enumerate(cells))
    return f"<Table>{body}</Table>"


def story(*paragraphs: str, prolog: str = DECLARATION) -> str:
    return (
        f'{prolog}<idPkg:Story xmlns:idPkg="{PKG_NS}" DOMVersion="7.5">'
        f'<Story Self="u1">{"".join(paragraphs)}</Story></idPkg:Story>'
    )


def write_idml(
    path: Path,
    stories: Mapping[str, str | bytes],
    *,
    members: Mapping[str, str | bytes] | None = None,
    comment: bytes = b"",
) -> Path:
    """A package: a stored "mimetype" first, `members`, then the stories (deflated)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        package.writestr(
            zipfile.ZipInfo("mimetype"),
            "application/vnd.adobe.indesign-idml-package",
            compress_type=zipfile.ZIP_STORED,
        )
        package.writestr("designmap.xml", f'{DECLARATION}<Document DOMVersion="7.5"/>')
        for name, data in (members or {}).items():
            package.writestr(name, data)
        for name, data in stories.items():
            package.writestr(name, data)
        package.comment = comment
    return path


def one_story(path: Path, *paragraphs: str) -> Path:
    return write_idml(path, {"Stories/Story_u1.xml": story(*paragraphs)})


def read_units(path: Path | str) -> dict[str, Data]:
    return dict(IdmlExtractor(str(path))._extract())


def sources(path: Path | str) -> dict[str, str]:
    return {key: data.source for key, data in IdmlExtractor(str(path))._extract()}


def member(path: Path | str, name: str) -> bytes:
    with zipfile.ZipFile(path) as package:
        return package.read(name)
