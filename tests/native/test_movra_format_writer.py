"""Native text format writer: canonical output, validation and lifecycle."""

import errno
import gc
import os

import pytest

from movra import _movra_native
from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

MovraReader = _movra_native.MovraReader
MovraWriter = _movra_native.MovraWriter

MINIMAL_HEADER = '@movra 1\ndocument {\n  source_locale = "en"\n}\n'


def open_writer(path, **overrides):
    args = {
        "source_locale": "en",
        "target_locale": None,
        "target_locales": [],
        "format_version": "0.1",
        "export_origin": "",
        "export_timestamp": "",
        "source_language": None,
        "target_language": None,
        "target_languages": [],
        "extensions": {},
    }
    args.update(overrides)
    return MovraWriter(str(path), **args)


def write_units(path, pairs, **overrides):
    writer = open_writer(path, **overrides)
    for uid, data in pairs:
        writer.write(uid, data)
    writer.close()
    return path.read_bytes()


class Distinct(str):
    """A str that equals no other object, so a dict can hold it twice."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


def test_empty_document_is_the_minimal_header(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    assert writer.closed is False
    assert writer.close() is None
    assert writer.closed is True
    assert path.read_bytes() == MINIMAL_HEADER.encode()


def test_header_lines_in_canonical_order(tmp_path):
    path = tmp_path / "doc.movra"
    writer = MovraWriter(
        str(path), "en", "fr", ("fr", "de"), "0.2", "tool", "2024", "English", "French",
        ["French", 'Ger"man'], {"b": "2", "a": "1"},
    )  # fmt: skip
    writer.close()
    assert path.read_text() == (
        "@movra 1\n"
        "document {\n"
        '  source_locale = "en"\n'
        '  target_locale = "fr"\n'
        '  target_locales = ["fr", "de"]\n'
        '  format_version = "0.2"\n'
        '  export_origin = "tool"\n'
        '  export_timestamp = "2024"\n'
        '  source_language = "English"\n'
        '  target_language = "French"\n'
        '  target_languages = ["French", "Ger\\"man"]\n'
        '  extension "b" = "2"\n'
        '  extension "a" = "1"\n'
        "}\n"
    )
    reader = MovraReader(str(path))
    assert (reader.target_locales, reader.target_languages) == (["fr", "de"], ["French", 'Ger"man'])
    assert list(reader.extensions.items()) == [("b", "2"), ("a", "1")]


@pytest.mark.parametrize(("version", "line"), [("0.1", None), ("0.2", '"0.2"'), ("", '""')])
def test_format_version_written_unless_default(tmp_path, version, line):
    path = tmp_path / "doc.movra"
    open_writer(path, format_version=version).close()
    text = path.read_text()
    if line is None:
        assert "format_version" not in text
    else:
        assert f"  format_version = {line}\n" in text
    assert MovraReader(str(path)).format_version == version


def test_small_document_byte_exact(tmp_path):
    data = Data(
        source="Hello",
        targets={
            "fr": TargetData(text="Bonjour", status=TranslationStatus.TRANSLATED),
            "de": TargetData(),
        },
        tags=Tags(
            source_tag_map={
                "t1": TieData(id="1", type=TieType.B_OPEN, position=-1, attributes={"k": "v"})
            },
            source_parts=[TextPart(value="a")],
        ),
        meta=Meta(extensions={"m": "n"}),
        status=TranslationStatus.TRANSLATED,
        plural=Plural(variant="one", count=0),
        comments=[Comment(context="note", origin=Origin(extensions={"o": "p"}))],
        extensions={"x": "y"},
    )
    out = write_units(tmp_path / "doc.movra", [("u1", data), ("u2", Data(source=""))])
    assert out.decode() == MINIMAL_HEADER + (
        "\n"
        'unit "u1" {\n'
        '  source = "Hello"\n'
        '  target "fr" {\n'
        '    text = "Bonjour"\n'
        "    status = translated\n"
        "  }\n"
        '  target "de" {\n'
        "  }\n"
        "  plural {\n"
        '    variant = "one"\n'
        "    count = 0\n"
        "  }\n"
        "  tags {\n"
        '    source_tag "t1" {\n'
        '      id = "1"\n'
        "      type = b.open\n"
        '      attribute "k" = "v"\n'
        "      position = -1\n"
        "    }\n"
        "    source_parts {\n"
        '      text = "a"\n'
        "    }\n"
        "  }\n"
        "  meta {\n"
        '    extension "m" = "n"\n'
        "  }\n"
        "  status = translated\n"
        "  comment {\n"
        '    context = "note"\n'
        "    origin {\n"
        '      extension "o" = "p"\n'
        "    }\n"
        "  }\n"
        '  extension "x" = "y"\n'
        "}\n"
        "\n"
        'unit "u2" {\n'
        '  source = ""\n'
        "}\n"
    )


def test_empty_tags_and_target_tags_are_written(tmp_path):
    data = Data(source="s", tags=Tags(), targets={"fr": TargetData(tags=TargetTags())})
    out = write_units(tmp_path / "doc.movra", [("u", data)]).decode()
    assert '  target "fr" {\n    tags {\n    }\n  }\n  tags {\n  }\n' in out
    [(_, back)] = MovraReader(str(tmp_path / "doc.movra")).read_batch()
    assert back == data


@pytest.mark.parametrize(
    ("text", "written"),
    [
        ('a"b\\c\t\n\x01', '"a\\"b\\\\c\\t\\n\\u0001"'),
        ("/\x7f", '"/\x7f"'),
        ("\x1f\x08\x0c\r", '"\\u001f\\b\\f\\r"'),
        ("é😀", '"é😀"'),
        ("", '""'),
    ],
)
def test_quoting(tmp_path, text, written):
    path = tmp_path / "doc.movra"
    out = write_units(path, [(text, Data(source=text, extensions={text: text}))]).decode()
    assert f"unit {written} {{\n  source = {written}\n  extension {written} = {written}\n" in out
    [(uid, back)] = MovraReader(str(path)).read_batch()
    assert uid == text and back.source == text and back.extensions == {text: text}


def test_integers_at_the_limits_round_trip(tmp_path):
    path = tmp_path / "doc.movra"
    meta = Meta(usage_count=-9223372036854775808, max_length=9223372036854775807, min_length=0)
    out = write_units(path, [("u", Data(source="s", meta=meta))]).decode()
    assert "    usage_count = -9223372036854775808\n" in out
    assert MovraReader(str(path)).read_batch()[0][1].meta == meta


def test_longest_line_is_written_and_one_more_byte_fails(tmp_path):
    path = tmp_path / "doc.movra"
    longest = "a" * 1048563
    write_units(path, [("u", Data(source=longest))])
    assert MovraReader(str(path)).read_batch()[0][1].source == longest

    writer = open_writer(path)
    with pytest.raises(ValueError) as info:
        writer.write("u", Data(source=longest + "a"))
    assert str(info.value) == "canonical line is 1048577 bytes; maximum is 1048576 bytes"
    assert not path.exists() and writer.closed


def test_long_header_line_fails_construction(tmp_path):
    path = tmp_path / "doc.movra"
    with pytest.raises(
        ValueError, match="^canonical line is 1048580 bytes; maximum is 1048576 bytes$"
    ):
        open_writer(path, source_locale="a" * 1048560)
    assert not path.exists()


def test_repeated_unit_id_ends_the_document(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    writer.write('u"1', Data(source="a"))
    with pytest.raises(ValueError) as info:
        writer.write('u"1', Data(source="b"))
    assert str(info.value) == 'duplicate key "u\\"1" in document.units'
    assert not path.exists()
    assert writer.closed is True
    assert writer.close() is None and writer.abort() is None
    with pytest.raises(RuntimeError, match="^Movra writer is aborted$"):
        writer.write("v", Data(source="c"))


def test_write_after_close(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    writer.write("u", Data(source="a"))
    writer.close()
    with pytest.raises(RuntimeError, match="^Movra writer is closed$"):
        writer.write("v", Data(source="b"))
    assert writer.close() is None and writer.abort() is None
    assert [uid for uid, _ in MovraReader(str(path)).read_batch()] == ["u"]


@pytest.mark.parametrize("bad", [None, "text", 5, {"source": "x"}])
def test_unconvertible_data_removes_the_file(tmp_path, bad):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    writer.write("u", Data(source="a"))
    with pytest.raises((TypeError, ValueError, AttributeError)):
        writer.write("v", bad)
    assert not path.exists() and writer.closed


def make_unit(*, ext=None, target_ext=None, comment_ext=None, origin_ext=None, tag_keys=None,
              attrs=None, locales=None):  # fmt: skip
    data = Data(source="s")
    if ext:
        data.extensions = ext
    if locales:
        data.targets = {loc: TargetData() for loc in locales}
    if target_ext or comment_ext or origin_ext or tag_keys or attrs:
        target = TargetData(extensions=target_ext or {})
        if comment_ext or origin_ext:
            target.comments = [
                Comment(context="ok"),
                Comment(context="c", extensions=comment_ext or {},
                        origin=Origin(extensions=origin_ext) if origin_ext else None),
            ]  # fmt: skip
        if tag_keys or attrs:
            keys = tag_keys or ["t"]
            target.tags = TargetTags(
                tag_map={
                    k: TieData(id="1", type=TieType.I_OPEN, attributes=attrs or {}) for k in keys
                }
            )
        data.targets = {"de": TargetData(), "fr": target}
    return data


K1, K2 = Distinct("k"), Distinct("k")


@pytest.mark.parametrize(
    ("data", "key", "path"),
    [
        (make_unit(locales=[Distinct("fr"), Distinct("fr")]), "fr", 'unit "u1".targets'),
        (make_unit(ext={K1: "1", K2: "2"}), "k", 'unit "u1".extensions'),
        (make_unit(target_ext={K1: "1", K2: "2"}), "k", 'unit "u1".targets["fr"].extensions'),
        (make_unit(comment_ext={K1: "1", K2: "2"}), "k",
         'unit "u1".targets["fr"].comments[1].extensions'),
        (make_unit(origin_ext={K1: "1", K2: "2"}), "k",
         'unit "u1".targets["fr"].comments[1].origin.extensions'),
        (make_unit(tag_keys=[K1, K2]), "k", 'unit "u1".targets["fr"].tags.tag_map'),
        (make_unit(attrs={K1: "1", K2: "2"}), "k",
         'unit "u1".targets["fr"].tags.tag_map["t"].attributes'),
    ],
)  # fmt: skip
def test_repeated_key_inside_a_unit_names_its_path(tmp_path, data, key, path):
    out = tmp_path / "doc.movra"
    writer = open_writer(out)
    writer.write("u0", Data(source="fine"))
    with pytest.raises(ValueError) as info:
        writer.write("u1", data)
    assert str(info.value) == f'duplicate key "{key}" in {path}'
    assert not out.exists()


def test_unit_level_checks_come_in_order(tmp_path):
    # Extensions of the unit are checked before those of its meta and tags.
    data = Data(
        source="s",
        meta=Meta(extensions={K1: "1", K2: "2"}),
        extensions={Distinct("e"): "1", Distinct("e"): "2"},
        tags=Tags(source_tag_map={Distinct("t"): TieData(id="1", type=TieType.B_OPEN),
                                  Distinct("t"): TieData(id="2", type=TieType.B_OPEN)}),
    )  # fmt: skip
    writer = open_writer(tmp_path / "doc.movra")
    with pytest.raises(ValueError, match=r'^duplicate key "e" in unit "u"\.extensions$'):
        writer.write("u", data)


def test_repeated_header_extension_removes_the_file(tmp_path):
    path = tmp_path / "doc.movra"
    with pytest.raises(ValueError, match=r'^duplicate key "k" in document\.extensions$'):
        open_writer(path, extensions={K1: "1", K2: "2"})
    assert not path.exists()


@pytest.mark.parametrize(
    ("overrides", "error", "message"),
    [
        ({"extensions": [("a", "b")]}, ValueError, "^extensions must be a dict"),
        ({"extensions": {"a": 1}}, TypeError, None),
        ({"target_locales": "fr"}, TypeError, None),
        ({"target_languages": ["fr", 1]}, TypeError, None),
        ({"source_locale": None}, TypeError, None),
        ({"format_version": b"0.1"}, TypeError, None),
    ],
)
def test_argument_errors_leave_no_file(tmp_path, overrides, error, message):
    path = tmp_path / "doc.movra"
    with pytest.raises(error, match=message):
        open_writer(path, **overrides)
    assert not path.exists()


def test_constructor_requires_every_argument(tmp_path):
    with pytest.raises(TypeError):
        MovraWriter(str(tmp_path / "doc.movra"), "en")
    with pytest.raises(TypeError):
        MovraWriter(tmp_path / "doc.movra", "en", None, [], "0.1", "", "", None, None, [], {})
    assert not (tmp_path / "doc.movra").exists()


def test_missing_directory_and_existing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        open_writer(tmp_path / "nowhere" / "doc.movra")
    assert not (tmp_path / "nowhere").exists()
    with pytest.raises(IsADirectoryError):
        open_writer(tmp_path)
    assert tmp_path.is_dir()

    path = tmp_path / "doc.movra"
    path.write_text("old content " * 1000)
    open_writer(path).close()
    assert path.read_bytes() == MINIMAL_HEADER.encode()


def test_nul_in_path_is_refused(tmp_path):
    with pytest.raises(OSError, match="^file name contained an unexpected NUL byte$"):
        open_writer(str(tmp_path / "doc.movra") + "\0.tmp")
    assert list(tmp_path.iterdir()) == []


def test_abort_removes_the_file(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    writer.write("u", Data(source="a"))
    assert writer.abort() is None
    assert not path.exists() and writer.closed
    assert writer.abort() is None and writer.close() is None

    writer = open_writer(path)
    os.unlink(path)
    assert writer.abort() is None


def test_abort_reports_a_failed_removal(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    os.unlink(path)
    path.mkdir()  # unlink of a directory fails with EISDIR
    try:
        with pytest.raises(OSError):
            writer.abort()
    finally:
        path.rmdir()
    assert writer.closed


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("fail_in", ["close", "write"])
def test_failed_write_out_gives_the_document_up(tmp_path, fail_in):
    # Writes through the link reach /dev/full and fail; giving the document up
    # removes the path, which is the link.
    path = tmp_path / "doc.movra"
    path.symlink_to("/dev/full")
    writer = open_writer(path)
    with pytest.raises(OSError) as info:
        if fail_in == "close":
            writer.close()
        else:
            # A unit larger than the write buffer forces it out.
            writer.write("u", Data(source="x" * 70000))
    assert info.value.errno == errno.ENOSPC
    assert info.value.filename is None
    assert info.value.strerror == os.strerror(errno.ENOSPC)
    assert not os.path.lexists(path)
    assert writer.closed
    assert writer.close() is None and writer.abort() is None
    with pytest.raises(RuntimeError, match="^Movra writer is aborted$"):
        writer.write("v", Data(source="y"))


def test_freeing_an_open_writer_removes_its_file(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    writer.write("u", Data(source="a"))
    del writer
    gc.collect()
    assert not path.exists()


def test_closed_file_is_complete(tmp_path):
    path = tmp_path / "doc.movra"
    writer = open_writer(path)
    for i in range(3000):
        writer.write(f"u{i}", Data(source="x" * 50))
    writer.close()
    reader = MovraReader(str(path))
    assert sum(len(b) for b in iter(lambda: reader.read_batch(1000), [])) == 3000


def test_many_units_spill_the_registry_without_visible_change(tmp_path):
    path = tmp_path / "doc.movra"
    count = 16385
    writer = open_writer(path)
    for i in range(count):
        writer.write(f"id-{i}", Data(source=str(i)))
    with pytest.raises(ValueError, match='duplicate key "id-7" in document.units'):
        writer.write("id-7", Data(source="again"))
    assert not path.exists()

    writer = open_writer(path)
    for i in range(count):
        writer.write(f"id-{i}", Data(source=str(i)))
    writer.close()
    text = path.read_text()
    assert text.count('\nunit "') == count
    reader = MovraReader(str(path))
    got = [uid for batch in iter(lambda: reader.read_batch(16384), []) for uid, _ in batch]
    assert got == [f"id-{i}" for i in range(count)]


def test_registry_failure_gives_the_document_up(tmp_path, monkeypatch):
    path = tmp_path / "doc.movra"
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    writer = open_writer(path)
    for i in range(16384):
        writer.write(f"id-{i}", Data(source=""))
    with pytest.raises(FileNotFoundError):
        writer.write("id-16384", Data(source=""))
    assert not path.exists() and writer.closed
    with pytest.raises(RuntimeError, match="^Movra writer is aborted$"):
        writer.write("again", Data(source=""))


def test_reentrant_calls_during_write_are_refused(tmp_path):
    writer = open_writer(tmp_path / "doc.movra")
    seen = []

    class Spy:
        """Duck-typed unit whose attribute reads call back into the writer."""

        def __getattr__(self, name):
            for attempt in (lambda: writer.closed, lambda: writer.close(), lambda: writer.abort()):
                try:
                    attempt()
                except RuntimeError as exc:
                    seen.append(str(exc))
            return getattr(Data(source="s"), name)

    writer.write("u", Spy())
    assert seen[:3] == ["Already mutably borrowed", "Already borrowed", "Already borrowed"]
    writer.close()
    assert [uid for uid, _ in MovraReader(str(tmp_path / "doc.movra")).read_batch()] == ["u"]
