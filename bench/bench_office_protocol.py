"""The Office worker client: frame codec, request round trips and frame streams.

Each measurement runs in a fresh interpreter and reports wall time and its own peak memory
(VmHWM). Every ratio is baseline time / movra time (movra's rate over the baseline's; > 1:
movra faster). The worker is the test suite's stand-in (tests/office/movra_office_standin.py),
installed as a runtime package with its digest in a temporary directory; the raw loop drives the same stand-in with bare struct and
json on the caller's thread, which is the floor the client's I/O thread is compared with.

    .venv/bin/python bench/bench_office_protocol.py [--units 100000] [--big-units 5000]
        [--round-trips 1000] [--growth 1000000]

Goals: codec >= 0.8x bare struct + json; frames/s >= 0.2x the raw loop at 1 KiB and
>= 0.9x at 64 KiB; warm round trip within 3x the raw loop's (p50 ratio >= 0.33); the stream's peak RSS flat
from --units to --growth units.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

from measure import peak_mib

ROOT = Path(__file__).resolve().parent.parent
STANDIN = ROOT / "tests" / "office" / "movra_office_standin.py"
HEADER = struct.Struct(">4sHHHH16sI")


def _payload(size: int) -> dict:
    base = {"required": {"unit_id": "u1", "source": "", "status": "new"}, "optional": {}}
    fill = size - len(json.dumps(base, separators=(",", ":")))
    base["required"]["source"] = "x" * max(fill, 1)
    return base


# ---------------------------------------------------------------------------
# Child measurements


def child_codec(side: str, size: int, count: int) -> dict:
    from movra.office.protocol import FrameType, ProtocolFrame, decode_frame, encode_frame

    payload = _payload(size)
    rid = uuid.uuid4()
    dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode
    started = time.perf_counter()
    if side == "movra":
        frame = ProtocolFrame(FrameType.UNIT, rid, payload)
        for _ in range(count):
            decode_frame(encode_frame(frame))
    else:
        for _ in range(count):
            body = dumps(payload).encode("utf-8")
            data = HEADER.pack(b"MOV1", 1, 0, 17, 1, rid.bytes, len(body)) + body
            fields = HEADER.unpack_from(data)
            json.loads(data[32:].decode("utf-8"))
            uuid.UUID(bytes=fields[5])
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "per_second": count / seconds}


def _script(directory: Path, count: int, size: int) -> Path:
    path = directory / f"stream-{count}-{size}.json"
    steps = [{"repeat": count, "repeat_frame": 17, "payload": _payload(size)}, {"frame": 22}]
    path.write_text(json.dumps({"extract": steps}), encoding="utf-8")
    return path


def _raw_worker() -> subprocess.Popen[bytes]:
    from movra.office.runtime import executable_path

    return subprocess.Popen(
        [str(executable_path())], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0
    )


def _raw_write(proc: subprocess.Popen[bytes], kind: int, rid: bytes, payload: dict) -> None:
    body = json.dumps(payload, separators=(",", ":")).encode()
    assert proc.stdin is not None
    proc.stdin.write(HEADER.pack(b"MOV1", 1, 0, kind, 1, rid, len(body)) + body)


def _raw_read(proc: subprocess.Popen[bytes]) -> tuple[int, dict]:
    assert proc.stdout is not None
    read = proc.stdout.read

    def exact(n: int) -> bytes:
        data = read(n)
        while len(data) < n:
            more = read(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    header = exact(32)
    fields = HEADER.unpack(header)
    return fields[3], json.loads(exact(fields[6]).decode())


def child_stream(side: str, script: str, count: int) -> dict:
    from movra.office import process
    from movra.office.options import OfficeImportOptions

    options = OfficeImportOptions(timeout_seconds=3600, max_frame_bytes=1 << 24)
    started = time.perf_counter()
    received = 0
    if side == "collected":
        received = len(process.extract_with_worker(script, "docx", "en", None, options)[1])
    elif side == "stream":
        for _ in process.extract_with_worker_iter(script, "docx", "en", None, options):
            received += 1
    else:
        proc = _raw_worker()
        rid = uuid.uuid4().bytes
        _raw_write(proc, 1, rid, {"required": {}})
        _raw_read(proc)
        _raw_write(proc, 3, rid, {"required": {"source_path": script}})
        while True:
            kind, _ = _raw_read(proc)
            if kind == 22:
                break
            received += 1
        proc.stdin.close()  # type: ignore[union-attr]
        proc.wait()
    seconds = time.perf_counter() - started
    assert received == count, (received, count)
    return {"seconds": seconds, "per_second": count / seconds}


def child_round_trips(side: str, script: str, count: int) -> dict:
    from movra.office import process
    from movra.office.options import OfficeImportOptions

    options = OfficeImportOptions()
    times = []
    started = time.perf_counter()
    if side == "movra":
        process.extract_with_worker(script, "docx", "en", None, options)
        first = time.perf_counter() - started
        for _ in range(count):
            t = time.perf_counter()
            process.extract_with_worker(script, "docx", "en", None, options)
            times.append(time.perf_counter() - t)
    else:
        proc = _raw_worker()
        rid = uuid.uuid4().bytes
        _raw_write(proc, 1, rid, {"required": {}})
        _raw_read(proc)
        first = time.perf_counter() - started
        for _ in range(count):
            t = time.perf_counter()
            _raw_write(proc, 3, rid, {"required": {"source_path": script}})
            _raw_read(proc)
            times.append(time.perf_counter() - t)
        proc.stdin.close()  # type: ignore[union-attr]
        proc.wait()
    times.sort()
    return {
        "first_ms": first * 1000,
        "p50_us": statistics.median(times) * 1e6,
        "p95_us": times[int(len(times) * 0.95)] * 1e6,
    }


def child_reinsert(side: str, count: int) -> dict:
    from movra.data.structure import Data
    from movra.office import process
    from movra.office.options import OfficeExportOptions

    started = time.perf_counter()
    if side == "movra":
        pairs = ((f"u{n}", Data(source="Hello world", target="Hallo Welt")) for n in range(count))
        result = process.reinsert_with_worker(
            "absent", "out.docx", "docx", pairs, "de", OfficeExportOptions(timeout_seconds=3600)
        )
        assert result.units_written == count
    else:
        proc = _raw_worker()
        rid = uuid.uuid4().bytes
        _raw_write(proc, 1, rid, {"required": {}})
        _raw_read(proc)
        _raw_write(proc, 4, rid, {"required": {"source_path": "absent"}})
        for n in range(count):
            _raw_write(
                proc,
                5,
                rid,
                {
                    "required": {
                        "unit_id": f"u{n}",
                        "source": "Hello world",
                        "target": "Hallo Welt",
                    },
                    "optional": {"target_locale": "de", "extensions": {}},
                },
            )
        _raw_write(proc, 6, rid, {"required": {}})
        while _raw_read(proc)[0] != 22:
            pass
        proc.stdin.close()  # type: ignore[union-attr]
        proc.wait()
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "per_second": count / seconds}


# ---------------------------------------------------------------------------
# Driver


SITE: list[str] = []


def run_child(*args: str) -> dict:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT / "src"), *SITE])}
    out = subprocess.run(
        [sys.executable, __file__, "--child", *args],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=100_000)
    parser.add_argument("--big-units", type=int, default=5_000)
    parser.add_argument("--round-trips", type=int, default=1000)
    parser.add_argument("--growth", type=int, default=1_000_000)
    parser.add_argument("--child", nargs="+")
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "codec":
            result = child_codec(rest[0], int(rest[1]), int(rest[2]))
        elif kind == "stream":
            result = child_stream(rest[0], rest[1], int(rest[2]))
        elif kind == "round":
            result = child_round_trips(rest[0], rest[1], int(rest[2]))
        else:
            result = child_reinsert(rest[0], int(rest[1]))
        result["peak_rss_mib"] = peak_mib()
        print(json.dumps(result))
        return

    work = Path(tempfile.mkdtemp(prefix="bench-office-"))
    package = work / "site" / "movra_office_runtime"
    shutil.copytree(ROOT / "tests" / "office" / "runtime" / "movra_office_runtime", package)
    worker = package / "bin" / "movra-office"
    worker.parent.mkdir()
    worker.write_text(f"#!{sys.executable}\n" + STANDIN.read_text("utf-8"), encoding="utf-8")
    worker.chmod(0o755)
    digest = hashlib.sha256(worker.read_bytes()).hexdigest()
    metadata = {
        "worker_version": "standin",
        "protocol_major": 1,
        "protocol_minor": 0,
        "sha256": digest,
    }
    (package / "runtime.json").write_text(json.dumps(metadata), encoding="utf-8")
    SITE.append(str(work / "site"))
    os.environ.pop("MOVRA_OFFICE_WORKER", None)
    os.environ.pop("STANDIN_LOG", None)

    print("codec (frames/s, encode+decode)")
    for size, count in ((100, 100_000), (1024, 50_000), (65536, 2_000)):
        ours = run_child("codec", "movra", str(size), str(count))
        bare = run_child("codec", "bare", str(size), str(count))
        ratio = ours["per_second"] / bare["per_second"]
        print(
            f"  {size:>6} B  movra {ours['per_second']:>10.0f}  bare {bare['per_second']:>10.0f}"
            f"  ratio {ratio:.2f}  rss {ours['peak_rss_mib']:.0f}/{bare['peak_rss_mib']:.0f} MiB"
        )

    done = work / "done.json"
    done.write_text(json.dumps({"extract": [{"frame": 22}]}), encoding="utf-8")
    ours = run_child("round", "movra", str(done), str(args.round_trips))
    raw = run_child("round", "raw", str(done), str(args.round_trips))
    print(
        f"round trips: first {ours['first_ms']:.1f} ms (raw {raw['first_ms']:.1f});"
        f" warm p50 {ours['p50_us']:.0f} us p95 {ours['p95_us']:.0f} us"
        f" (raw p50 {raw['p50_us']:.0f} p95 {raw['p95_us']:.0f});"
        f" ratio p50 {raw['p50_us'] / ours['p50_us']:.2f}"
    )

    print("UNIT streams (frames/s, peak RSS)")
    for size, count in ((1024, args.units), (65536, args.big_units)):
        script = str(_script(work, count, size))
        raw = run_child("stream", "raw", script, str(count))
        for side in ("collected", "stream"):
            ours = run_child("stream", side, script, str(count))
            print(
                f"  {size:>6} B x {count}: {side:<9} {ours['per_second']:>9.0f}/s"
                f" raw {raw['per_second']:>9.0f}/s ratio {ours['per_second'] / raw['per_second']:.2f}"
                f"  rss {ours['peak_rss_mib']:.0f} MiB (raw {raw['peak_rss_mib']:.0f})"
            )

    ours = run_child("reinsert", "movra", str(args.units))
    raw = run_child("reinsert", "raw", str(args.units))
    print(
        f"reinsertion x {args.units}: movra {ours['per_second']:.0f}/s raw {raw['per_second']:.0f}/s"
        f" ratio {ours['per_second'] / raw['per_second']:.2f}  rss {ours['peak_rss_mib']:.0f} MiB"
    )

    if args.growth:
        small = run_child("stream", "stream", str(_script(work, args.units, 100)), str(args.units))
        large = run_child(
            "stream", "stream", str(_script(work, args.growth, 100)), str(args.growth)
        )
        print(
            f"stream peak RSS: {args.units} units {small['peak_rss_mib']:.1f} MiB,"
            f" {args.growth} units {large['peak_rss_mib']:.1f} MiB"
        )


if __name__ == "__main__":
    main()
