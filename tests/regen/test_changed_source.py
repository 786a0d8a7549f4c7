"""A page or package that changed since its units were read is not written into."""

from __future__ import annotations

import pytest

from movra import parse, stream
from movra.data.structure import StreamingStructure
from movra.parse import write
from tests.idml._packages import one_story, para, run

PAGE = "<html><body><p>One</p><p>Two</p></body></html>"


def html_source(path, text):
    path.write_text(PAGE.replace("Two", text))
    return path


def idml_source(path, text):
    return one_story(path, para(run("One")), para(run(text)))


FORMATS = [("html", "html", html_source), ("idml", "idml", idml_source)]


@pytest.mark.parametrize(("reader", "suffix", "make"), FORMATS)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_changed_source_is_refused_naming_the_unit(tmp_path, reader, suffix, make, streamed):
    source = make(tmp_path / f"s.{suffix}", "Two")
    if streamed:
        units = list(getattr(stream, reader)(str(source), target_locale="de").items)
        document = StreamingStructure("en", "de", iter(units))
    else:
        document = getattr(parse, reader)(str(source), target_locale="de", progress=False)
        units = list(document.data.items())
    for _key, unit in units:
        unit.target = "ZZ " + unit.source
    make(source, "Tw0 changed")
    out = tmp_path / f"out.{suffix}"
    with pytest.raises(ValueError, match=f"^{reader.upper()} unit '{units[0][0]}' was read from a "):
        getattr(write, reader)(document, str(out), str(source))
    assert not out.exists()


@pytest.mark.parametrize(("reader", "suffix", "make"), FORMATS)
def test_the_unchanged_source_is_written(tmp_path, reader, suffix, make):
    source = make(tmp_path / f"s.{suffix}", "Two")
    document = getattr(parse, reader)(str(source), target_locale="de", progress=False)
    for unit in document.data.values():
        unit.target = "ZZ " + unit.source
    out = tmp_path / f"out.{suffix}"
    getattr(write, reader)(document, str(out), str(source))
    back = getattr(parse, reader)(str(out), progress=False)
    assert [unit.source for unit in back.data.values()] == ["ZZ One", "ZZ Two"]
