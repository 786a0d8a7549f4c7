"""A stand-in Office worker for the tests: speaks the frame protocol over its pipes.

Standard library only, with a frame codec of its own. Without arguments it is a
persistent worker; with any of --exit, --stderr, --stdout-bytes, --sleep,
--ignore-sigterm, --read-stdin it runs once as a plain command.

A request's answers come from a JSON script named by its "source_path":
{"extract": [step, ...], "reinsert": [step, ...]}. A step is one of
  {"frame": type, "payload": {...}}   optional "request_id": "other",
                                      "major": n, "declare_length": n (header only)
  {"sleep": seconds}
  {"stderr": text}
  {"exit": status}
  {"exit_mid_header": true}
  {"repeat": n, "repeat_frame": type, "payload": {...}}   the same frame n times
Without a "reinsert" script a reinsertion answers RESULT (units_written = the
translations received) and DONE; a missing script is answered with ERROR. When
"source_path" names a ZIP package, the stand-in writes the translated package at
"output_path" with movra's own rewriter (the one use of movra here) and answers
its warnings, RESULT and DONE, or ERROR with the rewriter's message.

A "source_path" that names a ZIP package instead of a script is read by movra's
built-in reader (imported only then): DOCUMENT_START with its fingerprint, one
UNIT per unit, DONE; a reader error is answered with ERROR. So both engines can
be compared on the same files.

Environment knobs:
  STANDIN_LOG             a file that gets one JSON line per frame received
  STANDIN_HELLO           "silent", "error" or "wrong-id" instead of READY
  STANDIN_IGNORE_EOF      "1": keep running after end of input
  STANDIN_IGNORE_SIGTERM  "1": ignore the terminate signal
  STANDIN_SLOW_READER     seconds to sleep between reads of at most 4096 bytes
  STANDIN_HOLDER          "1": start a descendant that keeps stdout and stderr open
"""

import json
import os
import signal
import struct
import subprocess
import sys
import time
import uuid
import zipfile

_HEADER = struct.Struct(">4sHHHH16sI")
_MAGIC = b"MOV1"

HELLO, READY, EXTRACT, REINSERT, UNIT_IN, END = 1, 2, 3, 4, 5, 6
UNIT, WARNING, RESULT, ERROR, DONE, DOCUMENT_START = 17, 18, 20, 21, 22, 16

_stdin = sys.stdin.buffer
_stdout = sys.stdout.buffer


def _log(entry):
    path = os.environ.get("STANDIN_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")


def _read(count):
    slow = float(os.environ.get("STANDIN_SLOW_READER", "0") or 0)
    chunks = []
    while count:
        if slow:
            time.sleep(slow)
        chunk = _stdin.read(min(count, 4096) if slow else count)
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_frame():
    header = _read(_HEADER.size)
    if header is None:
        return None
    magic, major, minor, kind, flags, rid, length = _HEADER.unpack(header)
    body = _read(length) if length else b""
    if body is None:
        return None
    payload = json.loads(body.decode("utf-8"))
    _log(
        {
            "type": kind,
            "request_id": rid.hex(),
            "flags": flags,
            "major": major,
            "minor": minor,
            "size": _HEADER.size + length,
            "payload": payload,
        }
    )
    return kind, rid, payload


def write_frame(kind, rid, payload, major=1, declare_length=None):
    body = json.dumps(payload).encode("utf-8")
    length = len(body) if declare_length is None else declare_length
    _stdout.write(_HEADER.pack(_MAGIC, major, 0, kind, 1, rid, length))
    if declare_length is None:
        _stdout.write(body)
    _stdout.flush()


def _run_steps(steps, rid):
    for step in steps:
        if "repeat" in step:
            body = json.dumps(step["payload"]).encode("utf-8")
            frame = _HEADER.pack(_MAGIC, 1, 0, step["repeat_frame"], 1, rid, len(body)) + body
            for _ in range(step["repeat"]):
                _stdout.write(frame)
            _stdout.flush()
        elif "frame" in step:
            frame_id = uuid.uuid4().bytes if step.get("request_id") == "other" else rid
            write_frame(
                step["frame"],
                frame_id,
                step.get("payload", {"required": {}}),
                step.get("major", 1),
                step.get("declare_length"),
            )
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "exit" in step:
            sys.stderr.flush()
            os._exit(step["exit"])
        elif step.get("exit_mid_header"):
            _stdout.write(_MAGIC + b"\x00\x01")
            _stdout.flush()
            os._exit(0)


def _script(payload, missing_ok=False):
    if missing_ok and not os.path.exists(payload["required"]["source_path"]):
        return {}
    try:
        with open(payload["required"]["source_path"], encoding="utf-8") as stream:
            return json.load(stream)
    except (OSError, KeyError, ValueError) as exc:
        return {"error": f"cannot read script: {exc}"}


def _answer(script, key, rid, default):
    if "error" in script:
        write_frame(ERROR, rid, {"required": {"message": script["error"]}})
        return
    _run_steps(script.get(key, default), rid)


def _is_package(payload):
    try:
        with open(payload["required"]["source_path"], "rb") as stream:
            return stream.read(4) == b"PK\x03\x04"
    except (OSError, KeyError, TypeError):
        return False


def _extract_package(required, rid):
    import hashlib

    from movra.office.backend import _iter_extract_units
    from movra.office.options import OfficeImportOptions

    path = required["source_path"]
    fields = OfficeImportOptions.__record_fields__
    given = {key: value for key, value in required.get("options", {}).items() if key in fields}
    try:
        options = OfficeImportOptions(**given)
        with open(path, "rb") as stream:
            fingerprint = "sha256:" + hashlib.sha256(stream.read()).hexdigest()
        # Codes always: the client keeps them only when its caller asks for tags.
        units = list(
            _iter_extract_units(path, required["format"], fingerprint, options, codes=True)
        )
    except Exception as exc:  # noqa: BLE001 - every reader failure becomes an ERROR frame
        write_frame(ERROR, rid, {"required": {"message": str(exc)}})
        return
    write_frame(DOCUMENT_START, rid, {"required": {"source_fingerprint": fingerprint}})
    for unit in units:
        data = unit.data
        required_fields = {
            "unit_id": unit.unit_id,
            "source": data.source,
            "target": None,
            "status": "unknown",
        }
        optional = {"extensions": dict(data.extensions)}
        if data.tags is not None:
            from movra.office.protocol import tags_to_payload

            optional["tags"] = tags_to_payload(data.tags)
        write_frame(UNIT, rid, {"required": required_fields, "optional": optional})
    write_frame(DONE, rid, {"required": {}})


def _start_holder():
    holder = subprocess.Popen(
        [sys.executable, "-c", "import time; time.sleep(20)"],
        stdin=subprocess.DEVNULL,
    )
    _log({"holder": holder.pid})


def serve():
    if os.environ.get("STANDIN_IGNORE_SIGTERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.environ.get("STANDIN_HOLDER") == "1":
        _start_holder()
    while True:
        frame = read_frame()
        if frame is None:
            if os.environ.get("STANDIN_IGNORE_EOF") == "1":
                while True:
                    time.sleep(60)
            return
        kind, rid, payload = frame
        if kind == HELLO:
            mode = os.environ.get("STANDIN_HELLO", "")
            if mode == "silent":
                continue
            if mode == "error":
                write_frame(ERROR, rid, {"required": {"message": "refused"}})
            elif mode == "wrong-id":
                write_frame(READY, uuid.uuid4().bytes, {"required": {}})
            else:
                write_frame(READY, rid, {"required": {"worker": "stand-in"}})
        elif kind == EXTRACT:
            if _is_package(payload):
                _extract_package(payload["required"], rid)
            else:
                _answer(_script(payload), "extract", rid, [{"frame": DONE}])
        elif kind == REINSERT:
            source = payload["required"]["source_path"]
            package = os.path.isfile(source) and zipfile.is_zipfile(source)
            script = {} if package else _script(payload, missing_ok=True)
            count = 0
            units = []
            while True:
                inner = read_frame()
                if inner is None:
                    return
                if inner[0] == END:
                    break
                count += 1
                units.append(inner[2]["required"])
            if package:
                _rewrite_package(payload["required"], units, rid)
                continue
            default = [
                {
                    "frame": RESULT,
                    "payload": {
                        "required": {
                            "units_written": count,
                            "source_fingerprint": "",
                            "output_bytes": 0,
                        }
                    },
                },
                {"frame": DONE},
            ]
            _answer(script, "reinsert", rid, default)


def _rewrite_package(request, units, rid):
    from movra.data.structure import Data
    from movra.office import backend  # noqa: F401  (loads the rewriter's modules in order)
    from movra.office._rewrite_package import _rewrite_package as rewrite
    from movra.office._spool import _TranslationSpool
    from movra.office.errors import OfficeError
    from movra.office.options import (
        ExtraTranslationPolicy,
        MissingTranslationPolicy,
        OfficeExportOptions,
    )

    given = dict(request.get("options") or {})
    from movra.compat import record_fields

    fields = set(record_fields(OfficeExportOptions))
    given = {key: value for key, value in given.items() if key in fields}
    if "missing_translation_policy" in given:
        given["missing_translation_policy"] = MissingTranslationPolicy(
            given["missing_translation_policy"]
        )
    if "extra_translation_policy" in given:
        given["extra_translation_policy"] = ExtraTranslationPolicy(
            given["extra_translation_policy"]
        )
    options = OfficeExportOptions(**given)
    items = [
        (unit["unit_id"], Data(source=unit["source"], target=unit["target"])) for unit in units
    ]
    try:
        spool = _TranslationSpool(items, None, options)
        try:
            warnings, written = rewrite(
                request["source_path"],
                request["output_path"],
                request["format"],
                spool,
                options,
                None,
            )
        finally:
            spool.close()
    except OfficeError as exc:
        write_frame(ERROR, rid, {"required": {"message": str(exc)}})
        return
    for warning in warnings:
        write_frame(
            WARNING,
            rid,
            {
                "required": {"code": warning.code, "message": warning.message},
                "optional": {"unit_id": warning.unit_id, "part": warning.part},
            },
        )
    result = {"units_written": written, "source_fingerprint": "", "output_bytes": 0}
    write_frame(RESULT, rid, {"required": result})
    write_frame(DONE, rid, {"required": {}})


def one_shot(argv):
    options = {}
    index = 0
    while index < len(argv):
        name = argv[index]
        if name in ("--ignore-sigterm", "--read-stdin"):
            options[name] = True
            index += 1
        else:
            options[name] = argv[index + 1]
            index += 2
    if options.get("--ignore-sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    count = int(options.get("--stdout-bytes", 0))
    while count > 0:
        step = min(count, 65536)
        _stdout.write(b"x" * step)
        count -= step
    _stdout.flush()
    if options.get("--read-stdin"):
        sys.stderr.write(f"stdin: {len(_stdin.read())} bytes")
    if "--stderr" in options:
        sys.stderr.write(options["--stderr"])
    sys.stderr.flush()
    if "--sleep" in options:
        deadline = time.monotonic() + float(options["--sleep"])
        while time.monotonic() < deadline:
            time.sleep(0.05)
    sys.exit(int(options.get("--exit", 0)))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        one_shot(sys.argv[1:])
    else:
        serve()
