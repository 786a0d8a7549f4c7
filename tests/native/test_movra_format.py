"""Native text format reader: grammar, errors, batches and per-target folding."""

import errno
import gc
import os
import re
import threading

import pytest

from movra import _movra_native
from movra.data import structure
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

HEADER = '@movra 1\ndocument {\n  source_locale = "en"\n}\n'


@pytest.fixture
def write(tmp_path):
    def _write(content, name="doc.movra"):
        path = tmp_path / name
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return _write


def units(*pairs):
    return HEADER + "".join(f'\nunit "{uid}" {{\n  source = "{src}"\n}}\n' for uid, src in pairs)


def read_all(path, batch_size=256):
    reader = MovraReader(path)
    try:
        out = []
        while batch := reader.read_batch(batch_size):
            out.extend(batch)
        return out
    finally:
        reader.close()


def error_of(path):
    """The exception that reading the whole file raises."""
    with pytest.raises((ValueError, OSError)) as info:
        read_all(path)
    return info.value


def parse_message(exc):
    m = re.fullmatch(r"(MVR\d{3}) at line (\d+), column (\d+): (.*)", str(exc), re.S)
    assert m, str(exc)
    return m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)


def unit_body(*lines):
    return HEADER + '\nunit "a" {\n' + "".join(line + "\n" for line in lines) + "}\n"


ERROR_CASES = [
    (
        "utf8",
        HEADER.encode() + b'\nunit "a" {\n  source = "x\xc3\x28"\n}\n',
        "MVR002",
        7,
        14,
        "input is not valid UTF-8",
    ),
    ("line-too-long", b"x" * 1048576 + b"\r\n", "MVR003", 1, 1048577, "line exceeds 1048576 bytes"),
    (
        "indent-deeper",
        unit_body('    source = "x"'),
        "MVR004",
        7,
        5,
        "expected 2 spaces of indentation, found 4",
    ),
    (
        "odd-indent",
        unit_body('   source = "x"'),
        "MVR004",
        7,
        4,
        "indentation must use multiples of two spaces",
    ),
    (
        "tab-indent",
        unit_body('\tsource = "x"'),
        "MVR004",
        7,
        1,
        "tab characters are not permitted in indentation",
    ),
    (
        "brace-indent",
        HEADER + '\nunit "a" {\n  source = "x"\n  }\n',
        "MVR004",
        8,
        3,
        "closing brace for unit has the wrong indentation",
    ),
    ("magic", "hello\n", "MVR005", 1, 1, 'expected magic line "@movra 1"'),
    ("magic-empty", "", "MVR005", 1, 1, "missing Movra magic line"),
    ("schema", "@movra 2\n", "MVR006", 1, 1, 'unsupported Movra schema version "2"'),
    ("schema-tab", "@movra 1\t\n", "MVR006", 1, 1, 'unsupported Movra schema version "1\\t"'),
    (
        "no-document",
        '@movra 1\nunit "a" {\n',
        "MVR007",
        2,
        1,
        "expected `document {` after the magic line",
    ),
    ("missing-document", "@movra 1\n", "MVR007", 2, 1, "missing document block"),
    (
        "missing-source",
        unit_body(),
        "MVR008",
        7,
        1,
        'unit block is missing required field "source"',
    ),
    (
        "missing-source-locale",
        "@movra 1\ndocument {\n}\n",
        "MVR008",
        3,
        1,
        'document block is missing required field "source_locale"',
    ),
    (
        "duplicate-field",
        unit_body('  source = "x"', '  source = "y"'),
        "MVR009",
        8,
        3,
        'duplicate field "source"',
    ),
    (
        "duplicate-unit",
        units(("a", "1"), ("b", "2"), ("a", "3")),
        "MVR009",
        14,
        1,
        'duplicate unit id "a"',
    ),
    ("unknown", unit_body('  text = "x"'), "MVR010", 7, 3, 'unknown field or block "text" in unit'),
    ("escape", unit_body('  source = "x\\q"'), "MVR011", 7, 14, "invalid JSON escape `\\q`"),
    ("unterminated", unit_body('  source = "x'), "MVR011", 7, 12, "unterminated quoted string"),
    (
        "integer-range",
        unit_body("  source = 9223372036854775808"),
        "MVR012",
        7,
        12,
        "integer is outside the signed 64-bit range",
    ),
    (
        "enum",
        unit_body('  source = "x"', "  status = done"),
        "MVR013",
        8,
        3,
        'invalid status value "done"',
    ),
    ("shape", unit_body('  source "x"'), "MVR014", 7, 13, "expected `{` or `=`"),
    (
        "top-level",
        HEADER + 'source = "x"\n',
        "MVR014",
        5,
        1,
        'expected a top-level `unit "id" {` block',
    ),
    ("unnamed-unit", HEADER + "unit {\n}\n", "MVR014", 5, 1, "unit must be a named block"),
    ("unclosed", HEADER + '\nunit "a" {\n  source = "x"\n', "MVR015", 8, 1, "unclosed unit block"),
    (
        "depth",
        HEADER + " " * 34 + "\n",
        "MVR016",
        5,
        35,
        "nesting depth 17 exceeds configured limit 16",
    ),
    ("value-kind", unit_body("  source = 5"), "MVR017", 7, 3, "source requires a quoted string"),
    ("missing-value", unit_body("  source ="), "MVR017", 7, 11, "missing property value"),
]


@pytest.mark.parametrize(
    ("content", "code", "line", "column", "message"),
    [case[1:] for case in ERROR_CASES],
    ids=[case[0] for case in ERROR_CASES],
)
def test_malformed_input_reports_code_line_and_column(write, content, code, line, column, message):
    exc = error_of(write(content))
    assert type(exc) is ValueError
    assert parse_message(exc) == (code, line, column, message)


@pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="needs Linux /proc")
def test_read_failure_is_os_error_with_code():
    # The process's own memory opens for reading, but reading at offset 0 fails.
    with pytest.raises(OSError) as info:
        MovraReader("/proc/self/mem")
    assert type(info.value) is OSError
    code, line, column, message = parse_message(info.value)
    assert (code, line, column) == ("MVR001", 1, 1)
    assert message.endswith("(os error 5)")


def test_registry_failure_is_a_read_error(write, tmp_path, monkeypatch):
    # The 16385th distinct id moves the id registry to temporary files, which
    # cannot be created here.
    path = write(HEADER + "".join(f'unit "u{i}" {{\n  source = ""\n}}\n' for i in range(16386)))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    reader = MovraReader(path)
    assert len(reader.read_batch(16384)) == 16384
    with pytest.raises(OSError) as info:
        reader.read_batch()
    assert type(info.value) is OSError
    code, line, column, _ = parse_message(info.value)
    assert (code, line, column) == ("MVR001", 5 + 3 * 16384, 1)
    assert reader.closed


def test_directory_opens_and_fails_at_its_first_read(tmp_path):
    # Opening a directory read-only succeeds; reading the magic line fails.
    with pytest.raises(OSError) as info:
        MovraReader(str(tmp_path))
    assert type(info.value) is OSError
    message = str(info.value)
    assert message.startswith("MVR001 at line 1, column 1: ")
    assert message.endswith(f" (os error {errno.EISDIR})")


# Snippets placed inside a unit after its source, with the expected message;
# each exercises one rule of the grammar or of a nested block.
GRAMMAR_CASES = [
    ('  extension "k" = "v"\n  extension "k" = "w"', 'duplicate map key "k"'),
    ('  extension = "v"', "extension must be a named property"),
    ('  extension "k" = 1', "map value requires a quoted string"),
    ('  target "fr" {\n  }\n  target "fr" {\n  }', 'duplicate target locale "fr"'),
    ("  target {\n  }", "target must be a named block"),
    ("  meta = 1", "meta must be a block"),
    ("  meta {\n  }\n  meta = 1", 'duplicate field "meta"'),
    ("  meta {\n    colour = 1\n  }", 'unknown field "colour" in meta'),
    ('  meta {\n    usage_count = "1"\n  }', "usage_count requires a decimal integer"),
    ("  plural {\n    colour = 1\n  }", 'unknown field or block "colour" in plural'),
    ("  plural {\n  }", 'plural block is missing required field "variant"'),
    ('  plural {\n    variant = ""\n    category = One\n  }', 'invalid category value "One"'),
    (
        '  plural {\n    variant = ""\n    category = "one"\n  }',
        "category requires a enum identifier",
    ),
    ('  plural {\n    variant = ""\n    count = 1\n    count = 2\n  }', 'duplicate field "count"'),
    ('  comment {\n    timestamp = "t"\n  }', 'comment block is missing required field "context"'),
    ('  comment {\n    context = ""\n    origin = 1\n  }', "origin must be a block"),
    (
        '  comment {\n    context = ""\n    origin {\n    }\n    origin {\n    }\n  }',
        'duplicate field "origin"',
    ),
    ("  previous_context {\n    colour = 1\n  }", 'unknown field or block "colour" in context'),
    ("  previous_context {", "closing brace for context has the wrong indentation"),
    ('  tags {\n    source_tag "t" {\n    }\n  }', 'tag block is missing required field "id"'),
    (
        '  tags {\n    source_tag "t" {\n      id = ""\n    }\n  }',
        'tag block is missing required field "type"',
    ),
    (
        '  tags {\n    source_tag "t" {\n      id = ""\n      type = bold\n    }\n  }',
        'invalid type value "bold"',
    ),
    (
        '  tags {\n    source_tag "t" {\n      id = ""\n      type = b.open\n    }\n'
        '    source_tag "t" {\n      id = ""\n      type = b.open\n    }\n  }',
        'duplicate source tag key "t"',
    ),
    (
        '  tags {\n    source_parts {\n      colour = "x"\n    }\n  }',
        'unknown field or block "colour" in parts',
    ),
    (
        "  tags {\n    source_parts {\n      colour = 1\n    }\n  }",
        "colour requires a quoted string",
    ),
    (
        '  target "fr" {\n    tags {\n      source_tag "t" {\n      }\n    }\n  }',
        'unknown field or block "source_tag" in target tags',
    ),
    (
        '  target "fr" {\n    tags {\n      tag "t" {\n        id = ""\n        type = i.open\n      }\n'
        '      tag "t" {\n        id = ""\n        type = i.open\n      }\n    }\n  }',
        'duplicate tag key "t"',
    ),
    ('  target "fr" {\n    source = "x"\n  }', 'unknown field or block "source" in target'),
    ('  target "fr" {\n    text = "x"', "closing brace for target has the wrong indentation"),
    ('  status = "draft"', "status requires a enum identifier"),
    ('  Source = "x"', 'unknown field or block "Source" in unit'),
    ('  source = "x" # note', "unexpected trailing content"),
    ('  source =\t"x"', "expected identifier"),
    ('  source\t= "x"', "expected `{`, `=`, or a quoted key"),
    ("  source", "expected `{`, `=`, or a quoted key"),
    ("  meta { }", "unexpected trailing content"),
    ("  source = +1", "expected identifier"),
    ("  source = -", "integer requires decimal digits"),
    ("  source = 1.5", "unexpected trailing content"),
    ('  source = "\\uDE00"', "lone low surrogate is invalid"),
    ('  source = "\\uD83D"', "high surrogate must be followed by a low surrogate"),
    ('  source = "\\uD83D\\u0041"', "invalid low surrogate"),
    ('  source = "\\uD83D\\u00"', "high surrogate must be followed by a low surrogate"),
    ('  source = "\\uD83Dx"', "high surrogate must be followed by a low surrogate"),
    ('  source = "\\u12"', "Unicode escape requires four hexadecimal digits"),
    ('  source = "\\u12zz"', "Unicode escape contains a non-hexadecimal digit"),
    ('  source = "\\', "unterminated string escape"),
    ('  source = "a\tb"', "unescaped control character in string"),
]


@pytest.mark.parametrize(("snippet", "message"), GRAMMAR_CASES)
def test_grammar_errors(write, snippet, message):
    lines = snippet.split("\n")
    if lines[0].startswith("  source"):
        content = unit_body(*lines)
    else:
        content = unit_body('  source = "s"', *lines)
    assert parse_message(error_of(write(content)))[3] == message


def test_header_errors_in_document_block(write):
    cases = [
        ('  source_locale = "en"\n  source_locale = 5', 'duplicate field "source_locale"'),
        ("  source_locale = 5", "source_locale requires a quoted string"),
        (
            '  source_locale = "en"\n  target_locales = "fr"',
            "target_locales requires a JSON string array",
        ),
        ("  source_locale {", "source_locale must be a property"),
        ('  source_locale = "en"\n  colour = 1', 'unknown field or block "colour" in document'),
        (
            '  source_locale = "en"\n  extension "k" = "v"\n  extension "k" = "v"',
            'duplicate map key "k"',
        ),
        (
            '  source_locale = "en"\n  target_locales = ["a",]',
            "string arrays may contain only quoted strings",
        ),
        (
            '  source_locale = "en"\n  target_locales = ["a" "b"]',
            "expected `,` or `]` in string array",
        ),
        (
            '  source_locale = "en"\n  target_locales = [1]',
            "string arrays may contain only quoted strings",
        ),
        ('  source_locale = "en"\n  }', "closing brace for document has the wrong indentation"),
        ('  source_locale = "en"\n}x', "expected 2 spaces of indentation, found 0"),
    ]
    for body, message in cases:
        path = write(f"@movra 1\ndocument {{\n{body}\n}}\n")
        with pytest.raises(ValueError) as info:
            MovraReader(path)
        assert parse_message(info.value)[3] == message, body


@pytest.mark.parametrize(
    ("content", "code", "line", "column"),
    [
        ("@movra 01\n", "MVR005", 1, 1),
        ("@movra +1\n", "MVR005", 1, 1),
        ("@movra\n", "MVR005", 1, 1),
        ("\ufeff@movra 1\n", "MVR005", 1, 1),
        ("  @movra 1\n", "MVR004", 1, 3),
        ("@movra 1\ndocument {\n", "MVR015", 3, 1),
        ('@movra 1\ndocument "d" {\n}\n', "MVR007", 2, 1),
        ("@movra 99999999999\n", "MVR006", 1, 1),
        ("\n# comment\n" + " " * 32 + "\n\t # tabbed comment\n", "MVR005", 5, 1),
    ],
)
def test_magic_line_and_document_opening(write, content, code, line, column):
    with pytest.raises(ValueError) as info:
        MovraReader(write(content))
    assert parse_message(info.value)[:3] == (code, line, column)


@pytest.mark.parametrize(
    ("opening", "name"),
    [
        ('  target "fr" {', "target"),
        ("  previous_context {", "context"),
        ("  tags {", "tags"),
        ('  comment {\n    context = ""\n    origin {', "origin"),
    ],
)
def test_unclosed_nested_block_names_it(write, opening, name):
    content = HEADER + '\nunit "a" {\n  source = "s"\n' + opening + "\n"
    lines = content.count("\n")
    assert parse_message(error_of(write(content))) == (
        "MVR015",
        lines + 1,
        1,
        f"unclosed {name} block",
    )


def test_columns_count_characters_not_bytes(write):
    exc = error_of(write(unit_body('  source = "été" x')))
    assert parse_message(exc)[:3] == ("MVR014", 7, 18)


@pytest.mark.parametrize(
    "text",
    [
        "abcdefghijklmnopqrstuvwxyz0123456789",
        "Wörter " * 9,
        "€€€€€€€€€",
        "😀a😀bc😀def😀",
        "aé中😀" * 17 + "z",
    ],
)
def test_column_after_long_mixed_text(write, text):
    # Characters of one to four bytes, across the eight-byte steps of the count.
    line = f'  source = "{text}" x'
    exc = error_of(write(unit_body(line)))
    assert parse_message(exc)[:3] == ("MVR014", 7, line.index(" x") + 2)


def test_lexical_variants_read_the_same(write):
    plain = read_all(write(unit_body('  source = "x/y"')))
    variants = [
        unit_body('  source="x\\/y"'),
        unit_body('  source   =   "x/y"   '),
        (
            "# leading comment\n\n"
            + HEADER.replace("\n", "\r\n")
            + "\n\t# tab comment\n   # odd comment\n"
            'unit"a"{\r\n  source = "x/y"\r\n' + " " * 32 + "\n}\r\n"
        ),
    ]
    for content in variants:
        assert read_all(write(content)) == plain
    assert plain[0][1].source == "x/y"


@pytest.mark.parametrize(
    ("literal", "text"),
    [
        ('"\\ud83d\\ude00"', "\U0001f600"),
        ('"\\u0000"', "\x00"),
        ('"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\/\b\f\n\r\t'),
        ('"\\u00E9\\u00e9"', "éé"),
        ('"\x7f\u00e9"', "\x7f\u00e9"),
    ],
)
def test_string_escapes(write, literal, text):
    assert read_all(write(unit_body(f"  source = {literal}")))[0][1].source == text


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_lines_across_read_buffer_refills(write, newline):
    # Sources of every length near the 65536-byte read buffer put line ends, and
    # a two-byte character, on each side of a refill.
    sources = [("é" * (k % 7)) + "x" * (600 + k) for k in range(240)]
    body = "".join(
        f'unit "u{k}" {{{newline}  source = "{text}"{newline}}}{newline}{newline}'
        for k, text in enumerate(sources)
    )
    content = HEADER.replace("\n", newline) + newline + body
    assert len(content.encode()) > 2 * 65536
    assert [data.source for _uid, data in read_all(write(content))] == sources
    # A faulty line that straddles the first refill reports its own line and column.
    head = HEADER + "\n"
    pad = 65536 - len(head.encode()) - len('unit "a" {\n  source = "') - 10
    content = head + 'unit "a" {\n  source = "' + "ü" * 10 + "y" * pad + '" x\n}\n'
    code, line, column, _ = parse_message(error_of(write(content)))
    assert (code, line, column) == ("MVR014", 7, len('  source = "') + 10 + pad + 3)


def test_line_limit_counts_carriage_return(write):
    # A source line of exactly 1048576 bytes reads; with a CR before the LF it does not.
    value = "x" * (1048576 - len('  source = ""'))
    assert read_all(write(unit_body(f'  source = "{value}"')))[0][1].source == value
    content = HEADER + '\nunit "a" {\r\n' + f'  source = "{value}"\r\n' + "}\n"
    assert parse_message(error_of(write(content)))[:2] == ("MVR003", 7)


def test_carriage_returns_inside_a_line_stay(write):
    content = unit_body('  source = "x"\r')
    # Two CRs before LF: one is kept, which is trailing content.
    exc = error_of(write(content.replace('"x"\r\n', '"x"\r\r\n')))
    assert parse_message(exc)[3] == "unexpected trailing content"


def test_full_unit_reads_every_field(write):
    content = (
        HEADER
        + """
unit "u1" {
  source = "Hello"
  target = "Salut"
  target "fr" {
    text = "Bonjour"
    status = translated
    tags {
      tag "t1" {
        id = "1"
        type = b.open
      }
      parts {
        code = "t1"
        text = "B"
      }
    }
    plural {
      variant = "one"
      category = one
    }
    meta {
      created = "2021"
    }
    comment {
      context = "fr note"
    }
    extension "x" = "y"
  }
  target "FR" {
  }
  plural {
    variant = "other"
    count = -3
  }
  tags {
    source_tag "s1" {
      id = "1"
      type = placeholder.standalone
      attribute "k" = "v"
      attribute_data = "d"
      position = -1
      order = 2
      pair_id = "p"
      original_name = "n"
      original_text = "t"
    }
    target_tag "s1" {
      id = "1"
      type = custom.standalone
    }
    source_parts {
      text = "a"
      code = "s1"
      text = "b"
    }
  }
  meta {
    usage_count = 5
    last_used = "l"
    first_used = "f"
    created = "c"
    updated = "u"
    max_length = 10
    min_length = 007
    extension "m" = "n"
  }
  status = approved
  comment {
    context = "note"
    timestamp = "ts"
    origin {
      system = "s"
      project = "p"
      creator_id = "c"
      extension "e" = "1"
    }
    context_key = "ck"
    extension "e" = "2"
  }
  comment {
    context = ""
  }
  previous_context {
    unit_id = "u0"
    source = "prev"
    target = "prevt"
    extension "a" = "b"
  }
  next_context {
  }
  extension "data_type" = "html"
}
"""
    )
    [(uid, data)] = read_all(write(content))
    assert uid == "u1"
    expected = Data(
        source="Hello",
        target="Salut",
        targets={
            "fr": TargetData(
                text="Bonjour",
                status=TranslationStatus.TRANSLATED,
                tags=TargetTags(
                    tag_map={"t1": TieData(id="1", type=TieType.B_OPEN)},
                    parts=[CodePart(ref="t1"), TextPart(value="B")],
                ),
                plural=Plural(variant="one", category=PluralCategory.ONE),
                meta=Meta(created="2021"),
                comments=[Comment(context="fr note")],
                extensions={"x": "y"},
            ),
            "FR": TargetData(),
        },
        plural=Plural(variant="other", count=-3),
        tags=Tags(
            source_tag_map={
                "s1": TieData(
                    id="1",
                    type=TieType.PLACEHOLDER_STANDALONE,
                    attributes={"k": "v"},
                    attribute_data="d",
                    position=-1,
                    order=2,
                    pair_id="p",
                    original_name="n",
                    original_text="t",
                )
            },
            target_tag_map={"s1": TieData(id="1", type=TieType.CUSTOM_STANDALONE)},
            source_parts=[TextPart(value="a"), CodePart(ref="s1"), TextPart(value="b")],
        ),
        meta=Meta(
            usage_count=5,
            last_used="l",
            first_used="f",
            created="c",
            updated="u",
            max_length=10,
            min_length=7,
            extensions={"m": "n"},
        ),
        status=TranslationStatus.APPROVED,
        comments=[
            Comment(
                context="note",
                timestamp="ts",
                origin=Origin(system="s", project="p", creator_id="c", extensions={"e": "1"}),
                context_key="ck",
                extensions={"e": "2"},
            ),
            Comment(context=""),
        ],
        previous_context=AdjacentContext(
            unit_id="u0", source="prev", target="prevt", extensions={"a": "b"}
        ),
        next_context=AdjacentContext(),
        extensions={"data_type": "html"},
    )
    assert data == expected
    assert list(data.targets) == ["fr", "FR"]


def test_minimal_unit_defaults(write):
    [(uid, data)] = read_all(write(HEADER + 'unit "" {\n  source = ""\n  tags {\n  }\n}\n'))
    assert uid == ""
    assert data == Data(source="", tags=Tags())
    assert data.target is None and data.targets == {}


def test_header_attributes_and_defaults(write):
    path = write(
        "@movra 1\ndocument {\n"
        '  extension "b" = "2"\n  target_languages = [ "French" , "German" ]\n'
        '  source_locale = ""\n  target_locale = "fr"\n  target_locales = [  ]\n'
        '  format_version = "0.2"\n  export_origin = "o"\n  export_timestamp = "t"\n'
        '  source_language = "English"\n  extension "a" = "1"\n}\n'
    )
    reader = MovraReader(path)
    assert reader.source_locale == ""
    assert reader.target_locale == "fr"
    assert reader.target_locales == []
    assert reader.format_version == "0.2"
    assert (reader.export_origin, reader.export_timestamp) == ("o", "t")
    assert reader.source_language == "English"
    assert reader.target_language is None
    assert reader.target_languages == ["French", "German"]
    assert list(reader.extensions.items()) == [("b", "2"), ("a", "1")]
    reader.extensions["c"] = "3"
    reader.target_languages.append("x")
    assert reader.extensions == {"b": "2", "a": "1"}
    assert reader.target_languages == ["French", "German"]
    reader.close()
    assert reader.closed and reader.source_locale == ""

    defaults = MovraReader(write(HEADER, "defaults.movra"))
    assert defaults.format_version == "0.1"
    assert defaults.target_locale is None and defaults.source_language is None
    assert (defaults.export_origin, defaults.extensions) == ("", {})


def test_batches_and_exhaustion(write):
    content = HEADER + "".join(f'unit "u{i}" {{\n  source = "s{i}"\n}}\n' for i in range(600))
    reader = MovraReader(write(content))
    sizes = []
    while batch := reader.read_batch():
        sizes.append(len(batch))
    assert sizes == [256, 256, 88]
    assert reader.read_batch() == [] and not reader.closed
    reader.close()
    assert reader.closed


def test_empty_document_stays_open(write):
    reader = MovraReader(write(HEADER))
    assert reader.read_batch() == [] and reader.read_batch() == []
    assert reader.closed is False
    assert reader.close() is None and reader.close() is None
    with pytest.raises(RuntimeError, match="^Movra reader is closed$"):
        reader.read_batch()


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (0, ValueError),
        (16385, ValueError),
        (None, TypeError),
        (-1, OverflowError),
        ("10", TypeError),
    ],
)
def test_batch_size_is_checked(write, value, error):
    reader = MovraReader(write(units(("a", "x"))))
    with pytest.raises(error) as info:
        reader.read_batch(value)
    if error is ValueError:
        assert str(info.value) == "batch_size must be between 1 and 16384"
    with pytest.raises(error):
        reader.read_target_batch("fr", batch_size=value)
    assert [uid for uid, _ in reader.read_batch(batch_size=16384)] == ["a"]
    reader.close()
    with pytest.raises(error):
        reader.read_batch(value)


def test_error_after_units_is_deferred_to_next_call(write):
    path = write(units(("a", "1"), ("b", "2"), ("a", "3")))
    reader = MovraReader(path)
    assert [uid for uid, _ in reader.read_batch(10)] == ["a", "b"]
    assert not reader.closed
    with pytest.raises(ValueError) as info:
        reader.read_batch(10)
    assert parse_message(info.value) == ("MVR009", 14, 1, 'duplicate unit id "a"')
    assert reader.closed
    with pytest.raises(RuntimeError, match="closed"):
        reader.read_batch()
    assert reader.source_locale == "en"


def test_argument_error_keeps_deferred_error(write):
    reader = MovraReader(write(units(("a", "1"), ("a", "2"))))
    assert len(reader.read_batch(5)) == 1
    with pytest.raises(ValueError, match="batch_size"):
        reader.read_batch(0)
    with pytest.raises(ValueError, match="MVR009"):
        reader.read_target_batch("fr")


def test_full_batch_does_not_meet_the_error(write):
    path = write(units(("a", "1"), ("b", "2"), ("a", "3")))
    reader = MovraReader(path)
    assert len(reader.read_batch(2)) == 2
    with pytest.raises(ValueError, match="duplicate unit id"):
        reader.read_batch(2)
    reader = MovraReader(path)
    assert len(reader.read_batch(2)) == 2
    assert reader.close() is None


def test_error_in_first_unit_closes_at_once(write):
    reader = MovraReader(write(unit_body("  colour = 1")))
    with pytest.raises(ValueError, match="MVR010"):
        reader.read_batch()
    assert reader.closed


def test_repeated_id_reported_before_its_faulty_block(write):
    content = units(("a", "1")) + 'unit "a" {\n  colour = 1\n}\n'
    assert parse_message(error_of(write(content)))[3] == 'duplicate unit id "a"'


@pytest.mark.parametrize(
    ("uid", "shown"),
    [
        ('q\\"b\\\\s', '"q\\"b\\\\s"'),
        ("\\t\\r\\n\\u0000", '"\\t\\r\\n\\0"'),
        ("\\u001b\\u007f\\u0085", '"\\u{1b}\\u{7f}\\u{85}"'),
        ("é 😀", '"é 😀"'),
    ],
)
def test_names_in_messages_are_shown_quoted(write, uid, shown):
    # uid is written as the escapes of the file; shown is the message's form.
    content = HEADER + f'unit "{uid}" {{\n  source = ""\n}}\n' * 2
    assert parse_message(error_of(write(content)))[3] == f"duplicate unit id {shown}"


def test_ids_compare_byte_for_byte(write):
    ids = [
        uid
        for uid, _ in read_all(write(units(("A", "1"), ("a", "2"), ("é", "3"), ("e\u0301", "4"))))
    ]
    assert ids == ["A", "a", "é", "e\u0301"]


def test_construction_errors(write, tmp_path):
    missing = str(tmp_path / "missing.movra")
    with pytest.raises(FileNotFoundError) as info:
        MovraReader(missing)
    assert info.value.filename == missing and info.value.errno == 2
    with pytest.raises(TypeError):
        MovraReader(tmp_path / "missing.movra")
    with pytest.raises(OSError, match="^file name contained an unexpected NUL byte$"):
        MovraReader(missing + "\0x")
    with pytest.raises(TypeError):
        MovraReader()


TARGETED = (
    HEADER
    + """
unit "both" {
  source = "s1"
  target = "legacy"
  target "de" {
    text = "Hallo"
    status = unknown
    meta {
      created = "2021-01-01"
      extension "b" = "3"
      extension "c" = "4"
    }
    extension "b" = "3"
    extension "c" = "4"
    tags {
      tag "t" {
        id = "1"
        type = b.open
      }
      parts {
        code = "t"
      }
    }
  }
  target "fr" {
    text = "Bonjour"
    status = reviewed
    plural {
      variant = "one"
    }
    comment {
      context = "fr"
    }
  }
  meta {
    usage_count = 5
    created = "2020-01-01"
    extension "a" = "1"
    extension "b" = "2"
  }
  status = draft
  comment {
    context = "unit"
  }
  extension "a" = "1"
  extension "b" = "2"
}

unit "legacy-only" {
  source = "s2"
  target = "Alt"
  tags {
    source_tag "s" {
      id = "1"
      type = i.open
    }
    target_tag "s" {
      id = "1"
      type = i.open
    }
    target_parts {
      code = "s"
    }
  }
}

unit "fr-only" {
  source = "s3"
  target = "old"
  target "fr" {
    text = "Salut"
  }
}
"""
)


def test_target_batch_folds_the_selected_target(write):
    reader = MovraReader(write(TARGETED))
    de = dict(reader.read_target_batch("de"))
    both = de["both"]
    assert both.target == "Hallo"
    assert both.targets == {}
    assert both.status == TranslationStatus.DRAFT  # the target's status is unknown
    assert both.meta == Meta(
        usage_count=5, created="2021-01-01", extensions={"a": "1", "b": "3", "c": "4"}
    )
    assert list(both.extensions.items()) == [("a", "1"), ("b", "3"), ("c", "4")]
    assert both.comments == [Comment(context="unit")]
    assert both.tags == Tags(
        target_tag_map={"t": TieData(id="1", type=TieType.B_OPEN)}, target_parts=[CodePart(ref="t")]
    )
    # Units without a de target keep their source side of the tags and lose the target.
    legacy = de["legacy-only"]
    assert legacy.target is None
    assert legacy.tags == Tags(source_tag_map={"s": TieData(id="1", type=TieType.I_OPEN)})
    assert de["fr-only"].target is None

    reader = MovraReader(write(TARGETED))
    fr = dict(reader.read_target_batch("fr", include_missing=False))
    assert set(fr) == {"both", "fr-only"}
    assert fr["both"].status == TranslationStatus.REVIEWED
    assert fr["both"].plural == Plural(variant="one")
    assert fr["both"].comments == [Comment(context="fr")]
    assert fr["both"].tags is None
    assert fr["fr-only"].target == "Salut" and fr["fr-only"].status == TranslationStatus.UNKNOWN


@pytest.mark.parametrize("size", [3, 300])
def test_target_batch_merges_extensions_of_any_size(write, size):
    # The unit holds u0..; the target repeats every third key with a new value
    # and adds as many new keys, interleaved.
    unit_pairs = [(f"k{i}", f"u{i}") for i in range(size)]
    target_pairs = []
    for i in range(0, size, 3):
        target_pairs += [(f"k{i}", f"t{i}"), (f"n{i}", f"t{i}")]

    def entries(pairs, indent):
        return "".join(f'{indent}extension "{k}" = "{v}"\n' for k, v in pairs)

    content = (
        HEADER + 'unit "a" {\n  source = "s"\n  target "de" {\n    meta {\n'
        + entries(target_pairs, "      ") + "    }\n" + entries(target_pairs, "    ")
        + "  }\n  meta {\n" + entries(unit_pairs, "    ") + "  }\n"
        + entries(unit_pairs, "  ") + "}\n"
    )  # fmt: skip
    expected = dict(unit_pairs)
    expected.update(target_pairs)
    [(_, data)] = MovraReader(write(content)).read_target_batch("de")
    assert list(data.extensions.items()) == list(expected.items())
    assert list(data.meta.extensions.items()) == list(expected.items())


@pytest.mark.parametrize(
    ("locale", "legacy", "include_missing", "expected"),
    [
        ("de", "de", True, {"both": "Hallo", "legacy-only": "Alt", "fr-only": "old"}),
        ("de", "fr", True, {"both": "Hallo", "legacy-only": None, "fr-only": None}),
        ("de", None, False, {"both": "Hallo"}),
        ("de", "de", False, {"both": "Hallo", "legacy-only": "Alt", "fr-only": "old"}),
        ("de-DE", None, False, {}),
        ("DE", "de", False, {}),
    ],
)
def test_target_batch_legacy_locale(write, locale, legacy, include_missing, expected):
    reader = MovraReader(write(TARGETED))
    got = reader.read_target_batch(locale, legacy, include_missing, 256)
    assert {uid: data.target for uid, data in got} == expected
    assert reader.read_target_batch(locale, legacy_locale=legacy) == []


def test_target_batch_counts_kept_units_only(write):
    content = HEADER + "".join(
        f'unit "u{i}" {{\n  source = "s"\n'
        + ('  target "fr" {\n  }\n' if i % 3 == 0 else "")
        + "}\n"
        for i in range(30)
    )
    reader = MovraReader(write(content))
    first = reader.read_target_batch("fr", include_missing=False, batch_size=4)
    assert [uid for uid, _ in first] == ["u0", "u3", "u6", "u9"]
    rest = reader.read_target_batch("fr", include_missing=False, batch_size=100)
    assert len(rest) == 6
    assert reader.read_target_batch("fr", include_missing=False) == []


def test_discarded_unit_is_still_registered(write):
    content = (
        units(("a", "1"))
        + 'unit "b" {\n  source = "2"\n  target "fr" {\n  }\n}\n'
        + units(("a", "3"))[len(HEADER) :]
    )
    reader = MovraReader(write(content))
    assert [uid for uid, _ in reader.read_target_batch("fr", include_missing=False)] == ["b"]
    with pytest.raises(ValueError, match='duplicate unit id "a"'):
        reader.read_target_batch("fr")


def test_reading_calls_share_one_sequence(write):
    reader = MovraReader(write(units(("a", "1"), ("b", "2"), ("c", "3"))))
    assert [uid for uid, _ in reader.read_batch(1)] == ["a"]
    assert [uid for uid, _ in reader.read_target_batch("fr", batch_size=1)] == ["b"]
    assert [uid for uid, _ in reader.read_batch()] == ["c"]


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"locale": 1}, TypeError),
        ({"locale": "fr", "legacy_locale": 1}, TypeError),
        ({"locale": "fr", "include_missing": None}, TypeError),
        ({"locale": "fr", "include_missing": 1}, TypeError),
        ({}, TypeError),
    ],
)
def test_target_batch_argument_types(write, kwargs, error):
    reader = MovraReader(write(units(("a", "1"))))
    with pytest.raises(error):
        reader.read_target_batch(**kwargs)
    assert len(reader.read_batch()) == 1


def test_attributes_refused_while_a_batch_is_built(write, monkeypatch):
    # Building a unit calls the Data class; a Data that touches the reader
    # meets the reader's exclusive borrow.
    reader = MovraReader(write(units(("a", "1"))))
    seen = []
    original = structure.Data

    def spy(*args):
        for attempt in (
            lambda: reader.source_locale,
            lambda: reader.closed,
            lambda: reader.read_batch(),
            lambda: reader.close(),
        ):
            try:
                attempt()
            except RuntimeError as exc:
                seen.append(str(exc))
        return original(*args)

    monkeypatch.setattr(structure, "Data", spy)
    assert len(reader.read_batch()) == 1
    assert seen == [
        "Already mutably borrowed",
        "Already mutably borrowed",
        "Already borrowed",
        "Already borrowed",
    ]
    monkeypatch.undo()
    assert reader.source_locale == "en" and reader.read_batch() == []


@pytest.mark.parametrize("enabled", [True, False])
def test_batches_leave_the_collector_as_they_found_it(write, monkeypatch, enabled):
    # Building a batch pauses the cyclic collector; every way out of the
    # build, a failing Data class included, gives it back in the state found.
    reader = MovraReader(write(units(("a", "1"), ("b", "2"), ("c", "3"))))
    seen = []
    original = structure.Data

    def failing_second(*args):
        seen.append(gc.isenabled())
        if len(seen) == 2:
            raise LookupError("refused")
        return original(*args)

    monkeypatch.setattr(structure, "Data", failing_second)
    (gc.enable if enabled else gc.disable)()
    try:
        with pytest.raises(LookupError):
            reader.read_batch(2)
        after_failure = gc.isenabled()
        assert [uid for uid, _ in reader.read_batch()] == ["c"]
        after_success = gc.isenabled()
    finally:
        gc.enable()
    assert seen == [False, False, False]
    assert after_failure is enabled and after_success is enabled


def test_other_threads_are_refused_while_reading(write):
    content = HEADER + "".join(
        f'unit "u{i}" {{\n  source = "{"x" * 200}"\n}}\n' for i in range(16384)
    )
    path = write(content)
    results = set()
    done = threading.Event()
    holder = {"reader": MovraReader(path)}

    def poke():
        # Both calls are harmless when the reader is free: a batch size of 0
        # is refused after the borrow is taken.
        while not done.is_set():
            reader = holder["reader"]
            for attempt in (lambda r=reader: r.source_locale, lambda r=reader: r.read_batch(0)):
                try:
                    attempt()
                except (RuntimeError, ValueError) as exc:
                    results.add(str(exc))

    thread = threading.Thread(target=poke)
    thread.start()
    try:
        for _ in range(50):
            if {"Already mutably borrowed", "Already borrowed"} <= results:
                break
            try:
                assert len(holder["reader"].read_batch(16384)) == 16384
            except RuntimeError:
                continue
            holder["reader"] = MovraReader(path)
    finally:
        done.set()
        thread.join()
    assert {"Already mutably borrowed", "Already borrowed"} <= results
