"""Wire frames and unit payloads, checked against a header built with struct here."""

from __future__ import annotations

import json
import struct
import uuid

import pytest

from movra.data.structure import Data, Tags, TargetData, TargetTags, TextPart, TranslationStatus
from movra.office.errors import OfficeProtocolError
from movra.office.protocol import (
    FrameType,
    ProtocolFrame,
    data_to_unit_payload,
    decode_frame,
    encode_frame,
    target_tags_from_data,
    unit_payload_to_data,
)

RID = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")


def raw(payload: bytes, *, magic=b"MOV1", major=1, minor=0, kind=17, flags=1, length=None) -> bytes:
    size = len(payload) if length is None else length
    return struct.pack(">4sHHHH16sI", magic, major, minor, kind, flags, RID.bytes, size) + payload


def test_translation_end_is_47_bytes_laid_out_big_endian() -> None:
    frame = ProtocolFrame(FrameType.TRANSLATION_END, RID, {"required": {}})
    data = encode_frame(frame)
    assert data == (
        b"MOV1\x00\x01\x00\x00\x00\x06\x00\x01"
        + RID.bytes
        + b"\x00\x00\x00\x0f"
        + b'{"required":{}}'
    )
    assert len(data) == 47


@pytest.mark.parametrize("kind", [1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 99])
@pytest.mark.parametrize("required", [True, False])
def test_round_trip(kind: int, required: bool) -> None:
    frame = ProtocolFrame(kind, RID, {"required": {"a": [1, None, "é"]}, "optional": {}}, required)
    assert decode_frame(encode_frame(frame)) == frame


def test_payload_is_compact_in_mapping_order_with_raw_utf8() -> None:
    payload = {"z": 1, "a": {"text": 'é "q"\n'}}
    data = encode_frame(ProtocolFrame(17, RID, payload))
    body = data[32:]
    assert body == '{"z":1,"a":{"text":"é \\"q\\"\\n"}}'.encode()
    assert struct.unpack(">I", data[28:32])[0] == len(body)
    assert "é".encode() in body


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (raw(b"{}")[:31], "Office protocol frame is truncated"),
        (raw(b"{}", magic=b"MOV2"), "Invalid Office protocol frame magic"),
        (raw(b"{}", major=2, minor=5), "Unsupported Office protocol major version: 2"),
        (raw(b"{}") + b" ", "Office protocol payload length mismatch"),
        (raw(b"{}", length=3), "Office protocol payload length mismatch"),
        (raw(b"[1]"), "Office protocol payload must be an object"),
        (raw(b"7"), "Office protocol payload must be an object"),
        # the magic is looked at before the version, the version before the length
        (raw(b"[1]", magic=b"XXXX", major=2), "Invalid Office protocol frame magic"),
        (raw(b"{}", major=2, length=99), "Unsupported Office protocol major version: 2"),
    ],
)
def test_decode_refusals_in_order(data: bytes, message: str) -> None:
    with pytest.raises(OfficeProtocolError) as caught:
        decode_frame(data)
    assert str(caught.value) == message


def test_declared_length_is_checked_against_the_limit_before_the_bytes() -> None:
    with pytest.raises(
        OfficeProtocolError, match="^Office protocol frame exceeds max_frame_bytes$"
    ):
        decode_frame(raw(b"{}", length=11), max_frame_bytes=10)
    ten = b'{"a":"12"}'
    assert decode_frame(raw(ten), max_frame_bytes=10).payload == {"a": "12"}


def test_encode_limit_counts_the_payload_only() -> None:
    frame = ProtocolFrame(17, RID, {"a": "12"})  # 10 payload bytes
    assert len(encode_frame(frame, max_frame_bytes=10)) == 42
    with pytest.raises(OfficeProtocolError, match="exceeds max_frame_bytes"):
        encode_frame(frame, max_frame_bytes=9)


def test_empty_payload_fails_in_the_json_reader() -> None:
    with pytest.raises(json.JSONDecodeError):
        decode_frame(raw(b""))
    with pytest.raises(UnicodeDecodeError):
        decode_frame(raw(b"\xff"))


@pytest.mark.parametrize(
    "payload",
    [
        b'{"a":' + b"[" * 100_000 + b"]" * 100_000 + b"}",
        b'{"a":' + b'{"b":' * 257 + b"1" + b"}" * 257 + b"}",
        b'{"a":' + b"[" * 300,
        # An unclosed string of escaped quotes: read once, not again from each quote.
        b'{"a":' + b"[" * 300 + b'"' + b'\\"' * 100_000,
    ],
)
def test_deep_nesting_is_a_protocol_error(payload: bytes) -> None:
    with pytest.raises(OfficeProtocolError, match="nests deeper than 256 levels"):
        decode_frame(raw(payload))


def test_brackets_in_strings_and_nesting_at_the_limit_decode() -> None:
    at_limit = b'{"a":' + b"[" * 255 + b"]" * 255 + b',"s":"' + b"[{" * 1000 + b'\\"[\\""}'
    frame = decode_frame(raw(at_limit))
    assert frame.payload["s"] == "[{" * 1000 + '"["'


@pytest.mark.parametrize("constant", [b"NaN", b"Infinity", b"-Infinity"])
def test_a_payload_number_json_cannot_carry_is_refused(constant: bytes) -> None:
    with pytest.raises(ValueError, match="not JSON"):
        decode_frame(raw(b'{"required":{"ratio":' + constant + b"}}"))


def test_minor_flags_and_unknown_type_are_kept() -> None:
    frame = decode_frame(raw(b"{}", minor=7, kind=99, flags=0xFFFE))
    assert (frame.frame_type, frame.minor, frame.required, frame.request_id) == (99, 7, False, RID)


@pytest.mark.parametrize(
    "frame",
    [
        ProtocolFrame(70000, RID, {}),
        ProtocolFrame(1, RID, {}, major=-1),
        ProtocolFrame(1, RID, {"x": float("nan")}),
    ],
)
def test_values_that_do_not_fit_are_not_truncated(frame: ProtocolFrame) -> None:
    with pytest.raises((OverflowError, ValueError)):
        encode_frame(frame)


def test_unit_payload_defaults_and_conversion() -> None:
    unit_id, data = unit_payload_to_data({"required": {}})
    assert (unit_id, data.source, data.target, data.tags, data.extensions) == (
        "",
        "",
        None,
        None,
        {},
    )
    assert data.status is TranslationStatus.UNKNOWN
    unit_id, data = unit_payload_to_data(
        {
            "required": {
                "unit_id": "p1",
                "source": "Hello",
                "target": None,
                "status": "translated",
            },
            "optional": {"extensions": {"office.part": "word/document.xml", "n": 3}},
        }
    )
    assert unit_id == "p1"
    assert data == Data(
        source="Hello",
        tags=Tags(source_parts=[TextPart("Hello")]),
        status=TranslationStatus.TRANSLATED,
        extensions={"office.part": "word/document.xml", "n": "3"},
    )
    assert unit_payload_to_data({"required": {"target": ""}})[1].target == ""


@pytest.mark.parametrize("payload", [{"optional": {}}, {"required": []}, {"required": None}])
def test_unit_payload_without_required_object(payload: dict) -> None:
    with pytest.raises(
        OfficeProtocolError, match="^Office unit payload is missing required fields$"
    ):
        unit_payload_to_data(payload)


@pytest.mark.parametrize("optional", [[1], {"extensions": "x"}, None])
def test_unit_payload_bad_optional_gives_no_extensions(optional: object) -> None:
    assert (
        unit_payload_to_data({"required": {"source": "a"}, "optional": optional})[1].extensions
        == {}
    )


def test_unit_payload_unknown_status_is_the_enumeration_error() -> None:
    with pytest.raises(ValueError, match="'done'"):
        unit_payload_to_data({"required": {"status": "done"}})


@pytest.mark.parametrize(
    ("locale", "target", "sent_locale"),
    [("de", "Hallo", "de"), ("fr", "Hi", "fr"), ("", "Hi", ""), (None, "Hi", None)],
)
def test_translation_payload_chosen_target(locale, target, sent_locale) -> None:
    data = Data(
        source="Hello", target="Hi", targets={"de": TargetData(text="Hallo")}, extensions={"k": 1}
    )
    assert data_to_unit_payload("u1", data, locale) == {
        "required": {"unit_id": "u1", "source": "Hello", "target": target},
        "optional": {"target_locale": sent_locale, "extensions": {"k": 1}},
    }
    assert list(data_to_unit_payload("u1", data, locale)["required"]) == [
        "unit_id",
        "source",
        "target",
    ]


def test_translation_payload_without_target() -> None:
    assert data_to_unit_payload("u", Data(source="s"))["required"]["target"] == ""
    assert (
        data_to_unit_payload("u", Data(source="s", targets={"de": TargetData()}), "de")["required"][
            "target"
        ]
        == ""
    )


def test_target_tags() -> None:
    tags = Tags(target_parts=[TextPart("Hi")])
    data = Data(source="Hello", target="Hi", tags=tags, targets={"de": TargetData(text="Hallo")})
    assert target_tags_from_data(data, "de") is None
    assert target_tags_from_data(data, "fr") == TargetTags(parts=[TextPart("Hi")])
    assert target_tags_from_data(Data(source="x", tags=Tags()), None) is None
