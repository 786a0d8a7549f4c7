"""Round trips through MovraWriter and MovraReader, and random input to the reader."""

import re

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra import _movra_native
from movra.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

MovraReader = _movra_native.MovraReader
MovraWriter = _movra_native.MovraWriter

texts = st.text(st.characters(exclude_categories=("Cs",)), max_size=12)
opt_texts = st.none() | texts
ints = st.integers(-(2**63), 2**63 - 1)
opt_ints = st.none() | ints
string_maps = st.dictionaries(texts, texts, max_size=3)
statuses = st.sampled_from(list(TranslationStatus))

metas = st.builds(
    Meta,
    usage_count=opt_ints,
    last_used=opt_texts,
    first_used=opt_texts,
    created=opt_texts,
    updated=opt_texts,
    max_length=opt_ints,
    min_length=opt_ints,
    extensions=string_maps,
)
plurals = st.builds(
    Plural,
    variant=texts,
    count=opt_ints,
    category=st.none() | st.sampled_from(list(PluralCategory)),
    extensions=string_maps,
)
origins = st.builds(
    Origin, system=opt_texts, project=opt_texts, creator_id=opt_texts, extensions=string_maps
)
comments = st.lists(
    st.builds(
        Comment,
        context=texts,
        timestamp=opt_texts,
        origin=st.none() | origins,
        context_key=opt_texts,
        extensions=string_maps,
    ),
    max_size=2,
)
ties = st.builds(
    TieData,
    id=texts,
    type=st.sampled_from(list(TieType)),
    attributes=string_maps,
    attribute_data=texts,
    position=ints,
    order=ints,
    pair_id=opt_texts,
    original_name=opt_texts,
    original_text=opt_texts,
)
tag_maps = st.dictionaries(texts, ties, max_size=2)
parts = st.lists(st.builds(TextPart, value=texts) | st.builds(CodePart, ref=texts), max_size=3)
contexts = st.none() | st.builds(
    AdjacentContext, unit_id=opt_texts, source=opt_texts, target=opt_texts, extensions=string_maps
)
targets = st.builds(
    TargetData,
    text=opt_texts,
    status=statuses,
    tags=st.none() | st.builds(TargetTags, tag_map=tag_maps, parts=parts),
    plural=st.none() | plurals,
    meta=metas,
    comments=comments,
    extensions=string_maps,
)
units = st.builds(
    Data,
    source=texts,
    target=opt_texts,
    targets=st.dictionaries(texts, targets, max_size=2),
    plural=st.none() | plurals,
    tags=st.none()
    | st.builds(
        Tags,
        source_tag_map=tag_maps,
        target_tag_map=tag_maps,
        source_parts=parts,
        target_parts=parts,
    ),
    meta=metas,
    status=statuses,
    comments=comments,
    previous_context=contexts,
    next_context=contexts,
    extensions=string_maps,
)
headers = st.fixed_dictionaries(
    {
        "source_locale": texts,
        "target_locale": opt_texts,
        "target_locales": st.lists(texts, max_size=3),
        "format_version": texts,
        "export_origin": texts,
        "export_timestamp": texts,
        "source_language": opt_texts,
        "target_language": opt_texts,
        "target_languages": st.lists(texts, max_size=3),
        "extensions": string_maps,
    }
)


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(header=headers, docs=st.dictionaries(texts, units, max_size=4))
def test_written_documents_read_back_equal(tmp_path, header, docs):
    path = str(tmp_path / "doc.movra")
    writer = MovraWriter(path, **header)
    for uid, data in docs.items():
        writer.write(uid, data)
    writer.close()
    with open(path, "rb") as f:
        first = f.read()

    reader = MovraReader(path)
    for key, value in header.items():
        assert getattr(reader, key) == value, key
    got = reader.read_batch(16384)
    assert reader.read_batch() == []
    reader.close()
    assert got == list(docs.items())
    for (_, back), original in zip(got, docs.values(), strict=True):
        assert list(back.targets) == list(original.targets)
        assert list(back.extensions.items()) == list(original.extensions.items())

    # Writing what was read gives the same bytes.
    writer = MovraWriter(path, **header)
    for uid, data in got:
        writer.write(uid, data)
    writer.close()
    with open(path, "rb") as f:
        assert f.read() == first


SEED = (
    b'@movra 1\ndocument {\n  source_locale = "en"\n  target_locales = ["fr"]\n}\n\n'
    b'unit "a" {\n  source = "x\\u00e9"\n  target "fr" {\n    text = "y"\n    status = draft\n'
    b'  }\n  tags {\n    source_tag "t" {\n      id = "1"\n      type = b.open\n    }\n  }\n'
    b'  meta {\n    usage_count = 3\n  }\n}\n\nunit "b" {\n  source = ""\n}\n'
)


def mutations():
    def apply(data, edits):
        buf = bytearray(data)
        for pos, kind, value in edits:
            pos = pos % (len(buf) + 1)
            if kind == 0 and pos < len(buf):
                buf[pos] = value
            elif kind == 1:
                buf.insert(pos, value)
            elif kind == 2:
                del buf[pos : pos + 1 + value % 4]
            else:
                buf[pos:pos] = b' {}"\\=[],#\t\r\n'[value % 13 : value % 13 + 1]
        return bytes(buf)

    edit = st.tuples(st.integers(0, 10**6), st.integers(0, 3), st.integers(0, 255))
    return st.builds(apply, st.just(SEED), st.lists(edit, min_size=1, max_size=6))


MESSAGE = re.compile(r"MVR0(0[1-9]|1[0-7]) at line [1-9]\d*, column [1-9]\d*: .+", re.S)


@settings(
    max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(content=mutations() | st.binary(max_size=200))
def test_reader_on_random_input_fails_cleanly(tmp_path, content):
    path = tmp_path / "fuzz.movra"
    path.write_bytes(content)
    try:
        reader = MovraReader(str(path))
    except ValueError as exc:
        assert MESSAGE.fullmatch(str(exc)), str(exc)
        return
    seen = set()
    try:
        while batch := reader.read_batch(1):
            for uid, data in batch:
                assert uid not in seen
                seen.add(uid)
                assert isinstance(data, Data)
    except ValueError as exc:
        assert MESSAGE.fullmatch(str(exc)), str(exc)
        assert reader.closed
    finally:
        reader.close()
