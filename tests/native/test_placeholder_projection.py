"""Projection of texts and units, resolving and literalizing, in the native engine."""

from __future__ import annotations

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra import _movra_native as native
from movra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from movra.data.tag_types import TieData, TieType

RUNTIME_KEYS = [
    "movra.placeholder.kind",
    "movra.placeholder.syntax",
    "movra.placeholder.key",
    "movra.placeholder.role",
    "movra.placeholder.value_type",
    "movra.placeholder.sequence",
    "movra.placeholder.token",
]


def fnv1a(text: str) -> int:
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def runtime_entry(
    key,
    n,
    original,
    *,
    syntax="c-printf",
    ph_key="@0",
    value_type="string",
    position=0,
    token=None,
    type_=TieType.PLACEHOLDER_STANDALONE,
):
    token = token or f"{{MOVRA_P{n}}}"
    attrs = dict(
        zip(
            RUNTIME_KEYS,
            ["runtime", syntax, ph_key, "value", value_type, str(n), token],
            strict=True,
        )
    )
    return TieData(
        id=key,
        type=type_,
        attributes=attrs,
        attribute_data="",
        position=position,
        order=n - 1,
        pair_id=None,
        original_name=None,
        original_text=original,
    )


def inline_entry(key, type_, n=None, pair_id=None, **extra):
    attrs = dict(extra)
    if n is not None:
        attrs.update(
            {
                "movra.placeholder.kind": "inline",
                "movra.placeholder.sequence": str(n),
                "movra.placeholder.token": f"{{MOVRA_P{n}}}",
            }
        )
    return TieData(id=key, type=type_, attributes=attrs, pair_id=pair_id)


# ---- projection of a text ------------------------------------------------------


def test_project_text_with_one_placeholder():
    text, tag_map, parts, prefix = native.project_placeholders("Hello %s!")
    assert text == "Hello {MOVRA_P1}!"
    assert parts == [TextPart("Hello "), CodePart("movra-ph-1"), TextPart("!")]
    assert tag_map == {"movra-ph-1": runtime_entry("movra-ph-1", 1, "%s", position=6)}
    assert list(tag_map["movra-ph-1"].attributes) == RUNTIME_KEYS
    assert prefix == "MOVRA"


@pytest.mark.parametrize(
    ("source", "text", "parts"),
    [
        ("plain", "plain", [TextPart("plain")]),
        ("", "", []),
        ("%s%d", "{MOVRA_P1}{MOVRA_P2}", [CodePart("movra-ph-1"), CodePart("movra-ph-2")]),
        ("%s end", "{MOVRA_P1} end", [CodePart("movra-ph-1"), TextPart(" end")]),
        ("é{x}", "é{MOVRA_P1}", [TextPart("é"), CodePart("movra-ph-1")]),
    ],
)
def test_project_text_parts(source, text, parts):
    out_text, tag_map, out_parts, prefix = native.project_placeholders(source)
    assert (out_text, out_parts, prefix) == (text, parts, "MOVRA")
    if source == "é{x}":
        assert tag_map["movra-ph-1"].position == 2
        assert tag_map["movra-ph-1"].attributes["movra.placeholder.key"] == "x"
        assert tag_map["movra-ph-1"].attributes["movra.placeholder.syntax"] == "python-brace"


def test_text_holding_token_characters_gets_a_hashed_prefix():
    text, tag_map, parts, prefix = native.project_placeholders("{MOVRA_P1} %s", ["c"])
    assert prefix.startswith("MOVRA_") and len(prefix) == 22
    assert prefix[6:] == prefix[6:].upper()
    assert text == "{MOVRA_P1} {" + prefix + "_P1}"
    # the tag id stays the plain form: the key set is empty
    assert list(tag_map) == ["movra-ph-1"]
    assert prefix == "MOVRA_" + f"{fnv1a('{MOVRA_P1} %s'):016X}"


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"max_input_bytes": 3}, "placeholder input is 5 bytes; limit is 3"),
        ({"max_occurrences": 1}, "placeholder occurrence limit 1 exceeded"),
        ({"syntaxes": ["nope"]}, 'unknown placeholder syntax "nope"'),
        ({"max_nesting": 0}, "max_nesting must be greater than zero"),
    ],
)
def test_project_text_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        native.project_placeholders("%s %d", **kwargs)
    assert str(err.value) == message


# ---- projection of units ----------------------------------------------------------


def project(data, **kw):
    return native.project_data_placeholders(data, **kw)


def test_unit_without_placeholders_keeps_its_shape():
    data = Data("plain", target="cible", targets={"de": TargetData("ziel")})
    out = project(data)
    assert out == data and out is not data


def test_unit_with_a_source_placeholder():
    out = project(Data("Hello %s"))
    assert out.source == "Hello {MOVRA_P1}"
    assert out.tags == Tags(
        source_tag_map={"movra-ph-1": runtime_entry("movra-ph-1", 1, "%s", position=6)},
        source_parts=[TextPart("Hello "), CodePart("movra-ph-1")],
    )


def test_only_a_target_with_placeholders_gets_tags():
    out = project(Data("plain", targets={"de": TargetData("%d Stück"), "fr": TargetData("rien")}))
    assert out.tags is None
    assert out.targets["de"].text == "{MOVRA_P1} Stück"
    assert list(out.targets["de"].tags.tag_map) == ["movra-ph-1"]
    assert out.targets["fr"].tags is None


def test_sides_are_numbered_separately():
    out = project(Data("%1$s %2$d", target="%2$d %1$s"))
    assert out.source == out.target == "{MOVRA_P1} {MOVRA_P2}"
    src = [e.attributes["movra.placeholder.key"] for e in out.tags.source_tag_map.values()]
    tgt = [e.attributes["movra.placeholder.key"] for e in out.tags.target_tag_map.values()]
    assert (src, tgt) == (["1", "2"], ["2", "1"])


def test_project_targets_off_leaves_targets_alone():
    data = Data("%s", target="%s", targets={"de": TargetData("%s")})
    out = project(data, project_targets=False)
    assert out.source == "{MOVRA_P1}"
    assert out.target == "%s" and out.targets == data.targets
    assert out.tags.target_tag_map == {} and out.tags.target_parts == []


@pytest.mark.parametrize(
    ("target", "fails"),
    [
        (TargetData(None, tags=TargetTags()), False),
        (TargetData(None), False),
        (
            TargetData(None, tags=TargetTags(tag_map={"b1": inline_entry("b1", TieType.B_OPEN)})),
            True,
        ),
    ],
)
def test_targets_without_text(target, fails):
    data = Data("x", targets={"de": target})
    if fails:
        with pytest.raises(
            ValueError, match="^text parts do not reproduce the associated plain text$"
        ):
            project(data)
    else:
        assert project(data).targets["de"] == target


def test_absent_legacy_target_keeps_its_tag_map():
    tags = Tags(target_tag_map={"b1": inline_entry("b1", TieType.B_OPEN)})
    out = project(Data("x", tags=tags))
    assert out.tags == tags


def test_inline_codes_are_projected_after_their_attributes():
    tags = Tags(
        source_tag_map={
            "b1": inline_entry("b1", TieType.B_OPEN, pair_id="p", html="b"),
            "b2": inline_entry("b2", TieType.B_CLOSE, pair_id="p"),
        },
        source_parts=[TextPart("Click "), CodePart("b1"), TextPart("here"), CodePart("b2")],
    )
    out = project(Data("Click here", tags=tags))
    assert out.source == "Click {MOVRA_P1}here{MOVRA_P2}"
    assert out.tags.source_parts == tags.source_parts
    assert out.tags.source_tag_map == {
        "b1": inline_entry("b1", TieType.B_OPEN, 1, pair_id="p", html="b"),
        "b2": inline_entry("b2", TieType.B_CLOSE, 2, pair_id="p"),
    }
    assert list(out.tags.source_tag_map["b1"].attributes)[0] == "html"
    off = project(Data("Click here", tags=tags), inline_placeholders=False)
    assert off.source == "Click here" and off.tags == tags


def test_runtime_and_inline_share_the_sequence():
    tags = Tags(
        source_tag_map={"x": inline_entry("x", TieType.BR)},
        source_parts=[TextPart("%s "), CodePart("x"), TextPart(" %d")],
    )
    out = project(Data("%s  %d", tags=tags))
    assert out.source == "{MOVRA_P1} {MOVRA_P2} {MOVRA_P3}"
    assert list(out.tags.source_tag_map) == ["x", "movra-ph-1", "movra-ph-3"]
    assert out.tags.source_tag_map["movra-ph-3"].position == 4
    with pytest.raises(ValueError, match="^placeholder occurrence limit 1 exceeded$"):
        project(Data("%s  %d", tags=tags), max_occurrences=1)


def test_positional_keys_run_across_text_runs():
    tags = Tags(
        source_tag_map={"x": inline_entry("x", TieType.BR)},
        source_parts=[TextPart("%s {} "), CodePart("x"), TextPart(" %s")],
    )
    out = project(Data("%s {}  %s", tags=tags))
    keys = [
        (e.attributes["movra.placeholder.syntax"], e.attributes["movra.placeholder.key"])
        for k, e in out.tags.source_tag_map.items()
        if k != "x"
    ]
    assert keys == [("c-printf", "@0"), ("python-brace", "@0"), ("c-printf", "@1")]


def runtime_keys(tag_map):
    return [
        e.attributes["movra.placeholder.key"]
        for e in tag_map.values()
        if e.attributes.get("movra.placeholder.kind") == "runtime"
    ]


# Empty go index brackets take a positional key, like placeholders without a key.
@pytest.mark.parametrize(
    ("text", "keys"),
    [
        ("%[]d %s", ["@0", "@1"]),
        ("%s %[]d %[]d", ["@0", "@1", "@2"]),
        ("%[2]d %[]d %v", ["2", "@0", "@1"]),
    ],
)
def test_empty_go_index_brackets_keep_keys_distinct(text, keys):
    _, tag_map, _, _ = native.project_placeholders(text, ["go-format"])
    assert runtime_keys(tag_map) == keys


def test_empty_go_index_brackets_across_text_runs():
    tags = Tags(
        source_tag_map={"x": inline_entry("x", TieType.BR)},
        source_parts=[TextPart("%[]d "), CodePart("x"), TextPart(" %[]d %s")],
    )
    out = project(Data("%[]d  %[]d %s", tags=tags), syntaxes=["go-format"])
    assert runtime_keys(out.tags.source_tag_map) == ["@0", "@1", "@2"]


@pytest.mark.parametrize(
    ("keys", "order"),
    [
        (["t10", "b", "t9", "a"], ["t9", "a", "t10", "b"]),
        (["t0", "t1", "t2"], ["t2", "t0", "t1"]),
        ([f"t{n}" for n in range(40, 0, -3)], [f"t{n}" for n in range(1, 41, 3)]),
    ],
)
def test_inline_codes_are_numbered_on_their_own_ties(keys, order):
    # The tag map's order is neither the parts' nor sorted: each code's tie takes the
    # sequence of its part, and the map keeps its order.
    parts = []
    for key in order:
        parts += [CodePart(key), TextPart(" x")]
    tags = Tags(
        source_tag_map={k: inline_entry(k, TieType.BR) for k in keys},
        source_parts=parts,
    )
    out = project(Data(" x" * len(order), tags=tags))
    assert list(out.tags.source_tag_map) == keys
    for n, key in enumerate(order, 1):
        assert out.tags.source_tag_map[key] == inline_entry(key, TieType.BR, n)
    assert out.source == "".join(f"{{MOVRA_P{n}}} x" for n in range(1, len(order) + 1))


def test_colliding_tag_ids_use_the_text_hash():
    tags = Tags(
        source_tag_map={"movra-ph-1": inline_entry("movra-ph-1", TieType.BR)},
        source_parts=[CodePart("movra-ph-1"), TextPart(" %s")],
    )
    out = project(Data(" %s", tags=tags), inline_placeholders=False)
    (new_id,) = [k for k in out.tags.source_tag_map if k != "movra-ph-1"]
    assert new_id.startswith("movra-") and new_id.endswith("-ph-1") and len(new_id) == 27
    assert new_id == f"movra-{fnv1a(' %s'):016x}-ph-1"
    assert out.tags.source_tag_map[new_id].id == new_id
    # the hashed id taken too: a numbered suffix follows
    tags2 = Tags(
        source_tag_map={
            "movra-ph-1": inline_entry("movra-ph-1", TieType.BR),
            new_id: inline_entry(new_id, TieType.BR),
        },
        source_parts=[CodePart("movra-ph-1"), CodePart(new_id), TextPart(" %s")],
    )
    out2 = project(Data(" %s", tags=tags2), inline_placeholders=False)
    assert list(out2.tags.source_tag_map)[-1] == new_id + "-2"


@pytest.mark.parametrize(
    ("taken", "expected"),
    [
        (["movra-ph-2"], ["movra-ph-1", "H-ph-2", "movra-ph-3"]),
        (["movra-ph-2", "H-ph-2", "H-ph-2-2"], ["movra-ph-1", "H-ph-2-3", "movra-ph-3"]),
        (["movra-ph-1", "movra-ph-3", "H-ph-3"], ["H-ph-1", "movra-ph-2", "H-ph-3-2"]),
    ],
)
def test_tag_ids_around_taken_keys(taken, expected):
    text = "%s %s %s"
    hashed = f"movra-{fnv1a(text):016x}"
    keys = [k.replace("H-", hashed + "-") for k in taken]
    tags = Tags(
        source_tag_map={k: inline_entry(k, TieType.BR) for k in keys},
        source_parts=[CodePart(k) for k in keys] + [TextPart(text)],
    )
    out = project(Data(text, tags=tags), inline_placeholders=False)
    ids = list(out.tags.source_tag_map)[len(keys) :]
    assert ids == [e.replace("H-", hashed + "-") for e in expected]
    assert [p.ref for p in out.tags.source_parts if isinstance(p, CodePart)] == keys + ids


@pytest.mark.parametrize(
    "data",
    [
        Data(
            "Hello %s and {name}",
            target="Bonjour %s et {name}",
            targets={"de": TargetData("Hallo %s und {name}")},
        ),
        Data(
            "Click here %d",
            tags=Tags(
                source_tag_map={
                    "b1": inline_entry("b1", TieType.B_OPEN, pair_id="1"),
                    "b2": inline_entry("b2", TieType.B_CLOSE, pair_id="1"),
                },
                source_parts=[
                    TextPart("Click "),
                    CodePart("b1"),
                    TextPart("here"),
                    CodePart("b2"),
                    TextPart(" %d"),
                ],
            ),
        ),
        Data("{MOVRA_P1} %s"),
    ],
)
def test_projecting_twice_equals_once(data):
    once = project(data)
    assert project(once) == once
    base = project(once, runtime_placeholders=False, inline_placeholders=False)
    assert base.source == data.source


def test_input_limit_is_measured_on_the_base_form():
    once = project(Data("%s%s%s"))
    assert len(once.source) > 8
    assert project(once, max_input_bytes=8) == once


def test_unprojected_parts_are_normalised():
    tags = Tags(
        source_tag_map={"x": inline_entry("x", TieType.BR)},
        source_parts=[TextPart("a"), TextPart(""), TextPart("b"), CodePart("x")],
    )
    out = project(Data("ab", tags=tags), runtime_placeholders=False, inline_placeholders=False)
    assert out.tags.source_parts == [TextPart("ab"), CodePart("x")]


@pytest.mark.parametrize(
    ("tags", "source", "message"),
    [
        # parts that do not spell the text, no metadata: passed through untouched
        (
            Tags(
                source_tag_map={"x": inline_entry("x", TieType.BR)},
                source_parts=[TextPart("other"), CodePart("x")],
            ),
            "%s",
            None,
        ),
        # the same with projection metadata: an error
        (
            Tags(
                source_tag_map={"x": inline_entry("x", TieType.BR, 1)},
                source_parts=[TextPart("a"), CodePart("x")],
            ),
            "b{MOVRA_P1}",
            "text parts do not reproduce the associated plain text",
        ),
        (
            Tags(
                source_tag_map={"x": inline_entry("x", TieType.BR, 2)}, source_parts=[CodePart("x")]
            ),
            "{MOVRA_P2}",
            "projected placeholder sequence expected 1, got 2",
        ),
        (
            Tags(
                source_tag_map={
                    "x": inline_entry("x", TieType.BR, 1),
                    "y": inline_entry("y", TieType.BR),
                },
                source_parts=[CodePart("x")],
            ),
            "{MOVRA_P1}",
            "tag-map entry y has no code-part reference",
        ),
        (
            Tags(
                source_tag_map={"x": inline_entry("x", TieType.BR, 1)},
                source_parts=[CodePart("x"), CodePart("x")],
            ),
            "{MOVRA_P1}{MOVRA_P1}",
            "duplicate code-part reference x",
        ),
        (
            Tags(
                source_tag_map={"x": inline_entry("x", TieType.BR, 1)},
                source_parts=[CodePart("x"), CodePart("z")],
            ),
            "{MOVRA_P1}",
            "code-part reference z has no tag-map entry",
        ),
        (
            Tags(source_tag_map={"x": runtime_entry("x", 1, None)}, source_parts=[CodePart("x")]),
            "{MOVRA_P1}",
            "runtime placeholder x has no exact original text",
        ),
        (
            Tags(
                source_tag_map={"x": runtime_entry("x", 1, "%s", type_=TieType.B_OPEN)},
                source_parts=[CodePart("x")],
            ),
            "{MOVRA_P1}",
            "tag-map entry x already contains Movra placeholder projection metadata",
        ),
        (
            Tags(
                source_tag_map={"x": TieData("x", TieType.BR, {"movra.placeholder.role": "value"})},
                source_parts=[CodePart("x")],
            ),
            "",
            "tag-map entry x already contains Movra placeholder projection metadata",
        ),
    ],
)
def test_projection_of_broken_sides(tags, source, message):
    data = Data(source, tags=tags)
    if message is None:
        assert project(data) == data
    else:
        with pytest.raises(ValueError) as err:
            project(data)
        assert str(err.value) == message


@pytest.mark.parametrize(
    ("attributes", "outcome"),
    [
        (
            {
                "movra.placeholder.kind": "inline",
                "movra.placeholder.sequence": "+1",
                "movra.placeholder.token": "{MOVRA_P1}",
            },
            "ok",
        ),
        (
            {
                "movra.placeholder.kind": "inline",
                "movra.placeholder.sequence": "001",
                "movra.placeholder.token": "{MOVRA_P1}",
            },
            "ok",
        ),
        ({"movra.placeholder.kinds": "x"}, "plain"),
        (
            {
                "movra.placeholder.kind": "Inline",
                "movra.placeholder.sequence": "1",
                "movra.placeholder.token": "{MOVRA_P1}",
            },
            "broken",
        ),
        (
            {
                "movra.placeholder.kind": "inline",
                "movra.placeholder.sequence": "-1",
                "movra.placeholder.token": "{MOVRA_P1}",
            },
            "broken",
        ),
        (
            {
                "movra.placeholder.kind": "inline",
                "movra.placeholder.sequence": "",
                "movra.placeholder.token": "{MOVRA_P1}",
            },
            "broken",
        ),
        ({"movra.placeholder.kind": "inline", "movra.placeholder.sequence": "1"}, "broken"),
    ],
)
def test_reading_projection_metadata(attributes, outcome):
    entry = TieData("x", TieType.BR, attributes)
    text = "{MOVRA_P1}" if outcome != "plain" else ""
    data = Data(text, tags=Tags(source_tag_map={"x": entry}, source_parts=[CodePart("x")]))
    if outcome == "broken":
        with pytest.raises(ValueError, match="^tag-map entry x already contains"):
            native.resolve_data_placeholders(data)
    else:
        out = native.resolve_data_placeholders(data)
        assert out.tags.source_parts == [CodePart("x")]
        assert out.source == ""
        assert out.tags.source_tag_map["x"].attributes == (
            {} if outcome == "ok" else {"movra.placeholder.kinds": "x"}
        )


@pytest.mark.parametrize(
    ("token", "valid"),
    [
        ("{MOVRA_P12}", True),
        ("{MOVRA_P+4}", True),
        ("{MOVRA_P18446744073709551615}", True),
        ("{MOVRA_x_P_P1}", True),
        ("{MOVRA_P0}", False),
        ("{MOVRA_P01}", False),
        ("{MOVRA_P-1}", False),
        ("{MOVRA_P}", False),
        ("{MOVRA_P18446744073709551616}", False),
        ("{MOVR_P1}", False),
        ("{MOVRA_P1", False),
        ("{MOVRA_P+}", False),
    ],
)
def test_reading_tokens(token, valid):
    attrs = {
        "movra.placeholder.kind": "inline",
        "movra.placeholder.sequence": "1",
        "movra.placeholder.token": token,
    }
    data = Data(
        token,
        tags=Tags(
            source_tag_map={"x": TieData("x", TieType.BR, attrs)}, source_parts=[CodePart("x")]
        ),
    )
    try:
        native.literalize_data_placeholders(data)
        error = None
    except ValueError as err:
        error = str(err)
    if valid:
        assert error is None or error.startswith("projected placeholder sequence expected 1")
    else:
        assert error == f"invalid projected placeholder token {token}"


# ---- resolving and literalizing ------------------------------------------------------

PROJECTED = Data(
    "Hello {MOVRA_P1}!",
    tags=Tags(
        source_tag_map={"movra-ph-1": runtime_entry("movra-ph-1", 1, "%s", position=6)},
        source_parts=[TextPart("Hello "), CodePart("movra-ph-1"), TextPart("!")],
    ),
)


def with_targets(target=None, **targets):
    return Data(
        PROJECTED.source,
        target=target,
        tags=PROJECTED.tags,
        targets={k: TargetData(v) if isinstance(v, str) else v for k, v in targets.items()},
    )


def test_resolve_and_literalize_a_projected_source():
    resolved = native.resolve_data_placeholders(PROJECTED)
    assert resolved.source == "Hello %s!"
    assert resolved.tags == Tags(source_parts=[TextPart("Hello %s!")])
    literal = native.literalize_data_placeholders(PROJECTED)
    assert literal.source == "Hello {MOVRA_P1}!"
    assert literal.tags == Tags(source_parts=[TextPart("Hello {MOVRA_P1}!")])


def test_plain_targets_with_source_tokens():
    data = with_targets("Salut {MOVRA_P1}", de="Bonjour {MOVRA_P1}!", fr="rien")
    resolved = native.resolve_data_placeholders(data)
    assert resolved.target == "Salut %s"
    assert resolved.tags.target_parts == [TextPart("Salut %s")]
    assert resolved.targets["de"] == TargetData(
        "Bonjour %s!", tags=TargetTags(parts=[TextPart("Bonjour %s!")])
    )
    assert resolved.targets["fr"] == TargetData("rien")
    literal = native.literalize_data_placeholders(data)
    assert literal.targets == data.targets


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (
            "{MOVRA_P1}{MOVRA_P1}",
            "translated target repeats projected placeholder token {MOVRA_P1}",
        ),
        (
            "{MOVRA_P9} {MOVRA_P1}",
            "translated target contains unknown projected placeholder token {MOVRA_P9}",
        ),
        ("{MOVRA_P1} {MOVRA_Px", "invalid projected placeholder token {MOVRA_Px"),
        ("{MOVRA_P" + "é" * 200, "invalid projected placeholder token {MOVRA_P" + "é" * 120),
        ("{MOVRA_Pzz}", "invalid projected placeholder token {MOVRA_Pzz}"),
    ],
)
def test_plain_target_errors(target, message):
    with pytest.raises(ValueError) as err:
        native.resolve_data_placeholders(with_targets(de=target))
    assert str(err.value) == message


def test_plain_target_missing_a_token():
    data = native.project_data_placeholders(Data("%s %d"), project_targets=False)
    data = Data(data.source, tags=data.tags, targets={"de": TargetData("{MOVRA_P2} only")})
    with pytest.raises(
        ValueError, match=r"^translated target is missing projected placeholder token \{MOVRA_P1\}$"
    ):
        native.resolve_data_placeholders(data)
    # a target without any token is not checked
    plain = Data(data.source, tags=data.tags, targets={"de": TargetData("nothing")})
    assert native.resolve_data_placeholders(plain).targets["de"] == TargetData("nothing")


def _resolved(data: Data, message: str | None) -> Data | None:
    """``data`` resolved, or None once its refusal is checked to say ``message``."""
    if message is None:
        return native.resolve_data_placeholders(data)
    with pytest.raises(ValueError) as err:
        native.resolve_data_placeholders(data)
    assert str(err.value) == message
    return None


INLINE_SOURCE = Tags(
    source_tag_map={
        "b1": inline_entry("b1", TieType.B_OPEN, 1, pair_id="p", html="b"),
        "b2": inline_entry("b2", TieType.B_CLOSE, 2, pair_id="p"),
    },
    source_parts=[TextPart("Click "), CodePart("b1"), TextPart("here"), CodePart("b2")],
)


@pytest.mark.parametrize(
    ("target", "message"),
    [
        (
            "Ici {MOVRA_P2} {MOVRA_P1}",
            "translated target places projected inline token {MOVRA_P2} in an invalid order",
        ),
        ("Ici {MOVRA_P1}", "translated target is missing projected placeholder token {MOVRA_P2}"),
        ("{MOVRA_P1}Ici{MOVRA_P2}", None),
    ],
)
def test_plain_targets_with_inline_tokens(target, message):
    data = Data(
        "Click {MOVRA_P1}here{MOVRA_P2}", tags=INLINE_SOURCE, targets={"fr": TargetData(target)}
    )
    out = _resolved(data, message)
    if out is None:
        return
    assert out.targets["fr"].text == "Ici"
    assert out.targets["fr"].tags == TargetTags(
        tag_map={
            "b1": inline_entry("b1", TieType.B_OPEN, pair_id="p", html="b"),
            "b2": inline_entry("b2", TieType.B_CLOSE, pair_id="p"),
        },
        parts=[CodePart("b1"), TextPart("Ici"), CodePart("b2")],
    )
    # the source keeps its inline codes without metadata
    assert out.source == "Click here"
    assert out.tags.source_tag_map["b1"].attributes == {"html": "b"}


# A bx without its ex (its pair has one end here), and the ex of another pair.
ISOLATED_SOURCE = Tags(
    source_tag_map={
        "bx": inline_entry("bx", TieType.CUSTOM_OPEN, 1, pair_id="p1"),
        "ex": inline_entry("ex", TieType.CUSTOM_CLOSE, 2, pair_id="p2"),
        "b1": inline_entry("b1", TieType.B_OPEN, 3, pair_id="p"),
        "b2": inline_entry("b2", TieType.B_CLOSE, 4, pair_id="p"),
    },
    source_parts=[
        CodePart("bx"),
        TextPart("a"),
        CodePart("ex"),
        CodePart("b1"),
        TextPart("b"),
        CodePart("b2"),
    ],
)


@pytest.mark.parametrize(
    ("target", "message"),
    [
        ("{MOVRA_P1}A{MOVRA_P2}{MOVRA_P3}B{MOVRA_P4}", None),
        ("{MOVRA_P2}A{MOVRA_P3}B{MOVRA_P4}{MOVRA_P1}", None),
        (
            "{MOVRA_P1}A{MOVRA_P2}{MOVRA_P4}B{MOVRA_P3}",
            "translated target places projected inline token {MOVRA_P4} in an invalid order",
        ),
    ],
)
def test_isolated_codes_take_any_place_in_a_target(target, message):
    data = Data(
        "{MOVRA_P1}a{MOVRA_P2}{MOVRA_P3}b{MOVRA_P4}",
        tags=ISOLATED_SOURCE,
        targets={"fr": TargetData(target)},
    )
    out = _resolved(data, message)
    if out is None:
        return
    assert out.targets["fr"].text == "AB"
    keys = {"1": "bx", "2": "ex", "3": "b1", "4": "b2"}
    placed = [keys[n] for n in re.findall(r"\{MOVRA_P(\d)\}", target)]
    assert [p.ref for p in out.targets["fr"].tags.parts if isinstance(p, CodePart)] == placed


def test_literalize_inline_codes_turns_them_into_text():
    data = Data("Click {MOVRA_P1}here{MOVRA_P2}", tags=INLINE_SOURCE)
    out = native.literalize_data_placeholders(data)
    assert out.source == data.source
    assert out.tags == Tags(source_parts=[TextPart("Click {MOVRA_P1}here{MOVRA_P2}")])


@pytest.mark.parametrize(
    "op", [native.resolve_data_placeholders, native.literalize_data_placeholders]
)
def test_unprojected_and_tagless_units_pass_through(op):
    loose = Data(
        "x",
        tags=Tags(
            source_tag_map={"a": inline_entry("a", TieType.BR)}, source_parts=[TextPart("other")]
        ),
    )
    assert op(loose) == loose
    tagless = Data("{MOVRA_P1}", target="{MOVRA_P1}", targets={"de": TargetData("{MOVRA_P1}")})
    assert op(tagless) == tagless
    broken = Data(
        "x",
        targets={
            "de": TargetData(None, tags=TargetTags(tag_map={"a": inline_entry("a", TieType.BR)}))
        },
    )
    with pytest.raises(ValueError, match="^text parts do not reproduce the associated plain text$"):
        op(broken)


def test_runtime_entry_of_another_type():
    tags = Tags(
        source_tag_map={"x": runtime_entry("x", 1, "%s", type_=TieType.BR)},
        source_parts=[CodePart("x")],
    )
    data = Data("{MOVRA_P1}", tags=tags)
    with pytest.raises(ValueError, match="^tag-map entry x already contains"):
        native.resolve_data_placeholders(data)
    assert native.literalize_data_placeholders(data).source == "{MOVRA_P1}"


def test_the_argument_is_not_changed():
    data = with_targets("Salut {MOVRA_P1}", de="Hallo {MOVRA_P1}")
    snapshot = repr(data)
    native.resolve_data_placeholders(data)
    native.literalize_data_placeholders(data)
    native.project_data_placeholders(data)
    assert repr(data) == snapshot


def test_unit_arguments():
    with pytest.raises(TypeError):
        native.resolve_data_placeholders()
    with pytest.raises(TypeError):
        native.project_data_placeholders(Data("x"), runtime_placeholders=1)
    assert native.resolve_data_placeholders(data=Data("x")) == Data("x")
    assert type(native.literalize_data_placeholders(Data("x"))) is Data


# ---- round trip ------------------------------------------------------------------------

pieces = st.sampled_from(
    [
        "%s",
        "%d",
        "%1$s",
        "{name}",
        "{0}",
        "{}",
        "${user}",
        "{ $n }",
        "{{x}}",
        "%1",
        "%%",
        "{{",
        "Hello",
        " ",
        "é",
        "日本",
        "{MOVRA_P1}",
        "}",
        "{",
        "%",
        "$",
        "a%20b",
        "\x1f",
    ]
)
texts = st.lists(pieces, max_size=12).map("".join)


@settings(max_examples=300, deadline=None)
@given(texts, texts, st.dictionaries(st.sampled_from(["de", "fr"]), texts, max_size=2))
def test_resolving_a_projected_unit_gives_back_the_texts(source, target, targets):
    data = Data(source, target=target, targets={k: TargetData(v) for k, v in targets.items()})
    resolved = native.resolve_data_placeholders(native.project_data_placeholders(data))
    assert resolved.source == source
    assert resolved.target == target
    assert {k: v.text for k, v in resolved.targets.items()} == targets


def test_unit_options_reach_every_side():
    data = Data("%s {a}", target="%s {a}", targets={"de": TargetData("%(n)s")})
    out = project(data, syntaxes=["python-brace"], gettext_flags=["python-format"])
    assert out.source == out.target == "{MOVRA_P1} {MOVRA_P2}"
    assert out.targets["de"].text == "{MOVRA_P1}"
    syntaxes = [e.attributes["movra.placeholder.syntax"] for e in out.tags.source_tag_map.values()]
    assert syntaxes == ["python-percent", "python-brace"]
    assert project(data, max_occurrences=1, syntaxes=["python-brace"]).source == "%s {MOVRA_P1}"
    with pytest.raises(ValueError, match="^placeholder occurrence limit 1 exceeded$"):
        project(data, max_occurrences=1)
    with pytest.raises(TypeError):
        project(data, gettext_flags="c-format")


def test_unspelled_source_is_kept_while_targets_are_projected():
    tags = Tags(
        source_tag_map={"x": inline_entry("x", TieType.BR)},
        source_parts=[TextPart("other"), CodePart("x")],
    )
    out = project(Data("%s", tags=tags, targets={"de": TargetData("%d")}))
    assert (out.source, out.tags) == ("%s", tags)
    assert out.targets["de"].text == "{MOVRA_P1}"
