"""Undecodable text inputs are refused naming the file and the place."""

from __future__ import annotations

import json

import pytest

import movra.parse
from movra.io.input_errors import _invalid_utf8

LONG_PREFIX = "x" * 65535 + "é"  # a two-byte letter across the first read boundary


def _json(path):
    return movra.parse.json_i18n(str(path), progress=False)


def _csv(path):
    return movra.parse.csv(str(path), progress=False)


@pytest.mark.parametrize(
    ("read", "name", "content", "error", "message"),
    [
        (_json, "empty.json", b"", ValueError, "{path}: JSON i18n input is empty"),
        (_json, "blank.json", b" \n\t\n", ValueError, "{path}: JSON i18n input is empty"),
        (
            _json,
            "cut.json",
            b'{"a": {"b": "x", "c": ',
            json.JSONDecodeError,
            "{path}: Expected a JSON value: line 1 column 23 (char 22)",
        ),
        (
            _json,
            "cut-lines.json",
            b'{\n  "a": "x",\n  "b": ',
            json.JSONDecodeError,
            "{path}: Expected a JSON value: line 3 column 8 (char 21)",
        ),
        (
            _json,
            "latin1.json",
            '{"a": "Grüße"}'.encode("latin-1"),
            ValueError,
            "{path}:1: JSON i18n input is not valid UTF-8 (byte 9)",
        ),
        (
            _csv,
            "latin1.csv",
            "id,en,de\nk1,Hi,Grüße\n".encode("latin-1"),
            ValueError,
            "{path}:2: CSV input is not valid UTF-8 (byte 17)",
        ),
        (
            movra.parse.file,
            "latin1.csv",
            "source,target\nHi,Grüße\n".encode("latin-1"),
            ValueError,
            "{path}:2: CSV input is not valid UTF-8 (byte 19)",
        ),
    ],
)
def test_the_error_names_the_file_and_place(tmp_path, read, name, content, error, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(error) as caught:
        read(path)
    assert str(caught.value).startswith(message.format(path=path))


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"ok\n\xff", (2, 3)),
        (LONG_PREFIX.encode() + b"\n\n\xfe", (3, 65539)),
        ((LONG_PREFIX + "y" * 70000).encode() + b"\xc3(", (1, 135537)),
        (LONG_PREFIX.encode() + b"\n", None),
    ],
)
def test_the_first_undecodable_byte_is_found_across_reads(tmp_path, content, expected):
    path = tmp_path / "big.txt"
    path.write_bytes(content)
    found = _invalid_utf8(str(path))
    assert found == expected
    if expected is not None:
        with pytest.raises(UnicodeDecodeError) as caught:
            content.decode("utf-8")
        assert caught.value.start == expected[1]
