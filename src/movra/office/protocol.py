"""Frames of the Office worker protocol and the unit payloads they carry.

A frame is a 32-byte big-endian header (magic, major, minor, frame type,
flags, request id, payload length) and a payload of one JSON object.
`encode_frame` and `decode_frame` are the only way between frames and bytes.
"""

from __future__ import annotations

import json
import re
import struct
import uuid
from collections.abc import Mapping
from itertools import accumulate
from typing import Any

from movra.compat import record
from movra.data.structure import CodePart, Data, Tags, TargetTags, TextPart, TranslationStatus
from movra.data.tag_types import TieData, TieType
from movra.office.errors import OfficeProtocolError
from movra.office.runtime import PROTOCOL_MAJOR, PROTOCOL_MINOR

__all__ = [
    "DEFAULT_MAX_FRAME_BYTES",
    "HEADER",
    "MAGIC",
    "PROTOCOL_MAJOR",
    "PROTOCOL_MINOR",
    "FrameType",
    "ProtocolFrame",
    "data_to_unit_payload",
    "decode_frame",
    "encode_frame",
    "target_tags_from_data",
    "unit_payload_to_data",
]

MAGIC = b"MOV1"
HEADER = struct.Struct(">4sHHHH16sI")
DEFAULT_MAX_FRAME_BYTES = 16 * 1024 * 1024

_FLAG_REQUIRED = 0x0001
_TOO_LARGE = "Office protocol frame exceeds max_frame_bytes"

_dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode


def _refuse_constant(name: str) -> Any:
    # NaN and the infinities are not JSON; the encoder refuses them too.
    raise ValueError(f"Office protocol payload holds {name}, which is not JSON")


_loads = json.JSONDecoder(parse_constant=_refuse_constant).decode

# Deeper payloads are refused before the JSON reader recurses into them.
_MAX_NESTING = 256
_TOO_DEEP = f"Office protocol payload nests deeper than {_MAX_NESTING} levels"
# A string, or an unclosed one up to the end: possessive, so that no input makes the
# search go back over what it has read.
_STRING = re.compile(rb'"(?:[^"\\]++|\\.)*+"?', re.DOTALL)
_NOT_BRACKETS = bytes(b for b in range(256) if b not in b"[]{}")
_DEPTH_STEP = {ord("["): 1, ord("{"): 1, ord("]"): -1, ord("}"): -1}


def _check_nesting(payload: bytes | bytearray | memoryview) -> None:
    data = bytes(payload)
    if data.count(b"[") + data.count(b"{") <= _MAX_NESTING:
        return
    brackets = _STRING.sub(b"", data).translate(None, _NOT_BRACKETS)
    step = _DEPTH_STEP.__getitem__
    if max(accumulate(map(step, brackets)), default=0) > _MAX_NESTING:
        raise OfficeProtocolError(_TOO_DEEP)


class FrameType:
    """Frame-type numbers; a frame may carry any 16-bit value."""

    HELLO = 1
    READY = 2
    EXTRACT_REQUEST = 3
    REINSERT_REQUEST = 4
    TRANSLATION_UNIT = 5
    TRANSLATION_END = 6
    CANCEL = 7
    DOCUMENT_START = 16
    UNIT = 17
    WARNING = 18
    PROGRESS = 19
    RESULT = 20
    ERROR = 21
    DONE = 22


@record(frozen=True)
class ProtocolFrame:
    """One frame of the worker protocol."""

    frame_type: int
    request_id: uuid.UUID
    payload: dict[str, Any]
    required: bool = True
    major: int = PROTOCOL_MAJOR
    minor: int = PROTOCOL_MINOR


def encode_frame(frame: ProtocolFrame, max_frame_bytes: int = DEFAULT_MAX_FRAME_BYTES) -> bytes:
    """Header and payload of ``frame`` as one byte string."""
    payload = _dumps(frame.payload).encode("utf-8")
    if len(payload) > max_frame_bytes:
        raise OfficeProtocolError(_TOO_LARGE)
    try:
        header = HEADER.pack(
            MAGIC,
            frame.major,
            frame.minor,
            frame.frame_type,
            _FLAG_REQUIRED if frame.required else 0,
            frame.request_id.bytes,
            len(payload),
        )
    except struct.error as exc:
        raise OverflowError(f"Office protocol frame field out of range: {exc}") from None
    return header + payload


def decode_frame(data: bytes, max_frame_bytes: int = DEFAULT_MAX_FRAME_BYTES) -> ProtocolFrame:
    """The frame held by ``data``, one whole frame and nothing else."""
    if len(data) < HEADER.size:
        raise OfficeProtocolError("Office protocol frame is truncated")
    view = memoryview(data)
    return _decode_parts(view[: HEADER.size], view[HEADER.size :], max_frame_bytes)


def _decode_parts(
    header: bytes | bytearray | memoryview,
    payload: bytes | bytearray | memoryview,
    max_frame_bytes: int,
) -> ProtocolFrame:
    """`decode_frame` of a 32-byte header and what follows it, without joining them."""
    magic, major, minor, frame_type, flags, request_id, length = HEADER.unpack(header)
    if magic != MAGIC:
        raise OfficeProtocolError("Invalid Office protocol frame magic")
    if major != PROTOCOL_MAJOR:
        raise OfficeProtocolError(f"Unsupported Office protocol major version: {major}")
    if length > max_frame_bytes:
        raise OfficeProtocolError(_TOO_LARGE)
    if len(payload) != length:
        raise OfficeProtocolError("Office protocol payload length mismatch")
    _check_nesting(payload)
    decoded = _loads(str(payload, "utf-8"))
    if not isinstance(decoded, dict):
        raise OfficeProtocolError("Office protocol payload must be an object")
    return ProtocolFrame(
        frame_type,
        uuid.UUID(bytes=request_id),
        decoded,
        bool(flags & _FLAG_REQUIRED),
        major,
        minor,
    )


# ---------------------------------------------------------------------------
# Unit payloads


def _text(value: Any, default: str) -> str:
    if value is None:
        return default
    return value if isinstance(value, str) else str(value)


def unit_payload_to_data(payload: Mapping[str, Any]) -> tuple[str, Data]:
    """The unit id and unit of a UNIT frame's payload."""
    required = payload.get("required")
    if not isinstance(required, dict):
        raise OfficeProtocolError("Office unit payload is missing required fields")
    optional = payload.get("optional")
    if not isinstance(optional, dict):
        optional = {}
    unit_id = _text(required.get("unit_id"), "")
    source = _text(required.get("source"), "")
    target_value = required.get("target")
    target = None if target_value is None else _text(target_value, "")
    status = TranslationStatus(_text(required.get("status"), "unknown"))
    given = optional.get("extensions")
    extensions = (
        {_text(key, ""): _text(value, "") for key, value in given.items()}
        if isinstance(given, dict)
        else {}
    )
    tags = _tags_from_payload(optional.get("tags"))
    if tags is None:
        tags = Tags(source_parts=[TextPart(source)]) if source else None
    return unit_id, Data(
        source=source, target=target, tags=tags, status=status, extensions=extensions
    )


_TAGS_PAYLOAD = "Office unit payload has invalid tags"


def tags_to_payload(tags: Tags) -> dict[str, Any]:
    """The "tags" member of a UNIT payload: a unit's source parts and codes."""
    return {
        "parts": [
            part.value if isinstance(part, TextPart) else {"code": part.ref}
            for part in tags.source_parts
        ],
        "codes": {
            ref: {
                "id": tie.id,
                "type": str(tie.type),
                "position": tie.position,
                "order": tie.order,
                "pair_id": tie.pair_id,
                "original_name": tie.original_name,
                "original_text": tie.original_text,
            }
            for ref, tie in tags.source_tag_map.items()
        },
    }


def _tags_from_payload(value: Any) -> Tags | None:
    """The unit's tags from a UNIT payload's "tags" member; none without one."""
    if value is None:
        return None
    try:
        parts = [
            TextPart(part) if isinstance(part, str) else CodePart(str(part["code"]))
            for part in value["parts"]
        ]
        codes = {
            str(ref): TieData(
                id=str(code["id"]),
                type=TieType(code["type"]),
                position=int(code["position"]),
                order=int(code["order"]),
                pair_id=None if code["pair_id"] is None else str(code["pair_id"]),
                original_name=None if code["original_name"] is None else str(code["original_name"]),
                original_text=None if code["original_text"] is None else str(code["original_text"]),
            )
            for ref, code in value["codes"].items()
        }
    except (KeyError, TypeError, ValueError, AttributeError):
        raise OfficeProtocolError(_TAGS_PAYLOAD) from None
    if any(isinstance(part, CodePart) and part.ref not in codes for part in parts):
        raise OfficeProtocolError(_TAGS_PAYLOAD)
    return Tags(source_tag_map=codes, target_tag_map={}, source_parts=parts, target_parts=[])


def _chosen_target(data: Data, target_locale: str | None) -> str:
    if target_locale:
        entry = data.targets.get(target_locale)
        if entry is not None:
            return entry.text or ""
    return data.target or ""


def data_to_unit_payload(
    unit_id: str, data: Data, target_locale: str | None = None
) -> dict[str, Any]:
    """The TRANSLATION_UNIT payload of one unit."""
    return {
        "required": {
            "unit_id": unit_id,
            "source": data.source,
            "target": _chosen_target(data, target_locale),
        },
        "optional": {"target_locale": target_locale, "extensions": data.extensions},
    }


def target_tags_from_data(data: Data, target_locale: str | None) -> TargetTags | None:
    """The inline tags of the target a reinsertion would use, or none."""
    if target_locale:
        entry = data.targets.get(target_locale)
        if entry is not None:
            return entry.tags
    tags = data.tags
    if tags is None or not tags.target_parts:
        return None
    return TargetTags(tag_map=tags.target_tag_map, parts=tags.target_parts)
