"""A page nested past the parser's depth limit is refused, never read or written short."""

from __future__ import annotations

import pytest

from movra import parse
from movra.parse import write

DEEP = [
    pytest.param("<div>" * 254 + "<p>deep</p>" + "</div>" * 254, id="nested-divs"),
    pytest.param("<span>" * 300 + "deep", id="unclosed-spans"),
]


def page(middle: str) -> str:
    return f"<html><body><p>before</p>{middle}<p>after</p></body></html>"


def test_a_page_within_the_limit_is_read_whole(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(page("<div>" * 253 + "<p>deep</p>" + "</div>" * 253))
    units = parse.html(str(source), progress=False).data.values()
    assert [unit.source for unit in units] == ["before", "deep", "after"]


@pytest.mark.parametrize("middle", DEEP)
def test_a_page_past_the_limit_is_refused_on_every_road(tmp_path, middle):
    source = tmp_path / "p.html"
    source.write_text(page(middle))
    message = rf"^HTML page '{source}' nests elements \d+ levels deep"
    with pytest.raises(ValueError, match=message):
        parse.html(str(source), progress=False)
    document = parse.html(str(_ok(tmp_path)), progress=False)
    out = tmp_path / "o.html"
    with pytest.raises(ValueError, match=message):
        write.html(document, str(out), str(source))
    assert not out.exists()


def _ok(tmp_path):
    path = tmp_path / "ok.html"
    path.write_text(page(""))
    return path
