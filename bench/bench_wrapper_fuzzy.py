"""Time and peak memory of `Movra.fuzzy_find` and of `Movra.output` to a native JSON document.

Fuzzy lookup: a generated document of N units (default 100,000: sentences of 3 to 10 words
drawn from a Zipf vocabulary of 20,000 words, a third with a placeholder, every other unit
translated). Cases, each in a fresh child process:
- "movra": the first `fuzzy_find` (which builds the indexes), then warm queries of three kinds:
  near-duplicates of units (a word dropped, replaced or moved, the case changed), exact hits,
  and queries sharing no token with any unit;
- "plain loop": `difflib.SequenceMatcher(None, query, source).ratio()` against every
  normalized source, the ten best kept;
- "get_close_matches": `difflib.get_close_matches(query, sources, n=10, cutoff=0.0)`.
The peers see the same normalized sources as `fuzzy_find`. Goals: a warm query at least 20x
faster than the plain loop; the plain loop's best unit (or one of equal score) among
`fuzzy_find`'s ten for at least 95% of the near-duplicates; the index build quicker than one
plain-loop query.

Native JSON output: `output("x.json")` of generated documents of 100,000 and 1,000,000 units,
beside `json.dumps` of the whole document as one object, written in one call. Figures: MB/s
and peak RSS above the loaded document. Goal: `output`'s extra memory flat from 100,000 to
1,000,000 units.

Run: PYTHONPATH=src .venv/bin/python bench/bench_wrapper_fuzzy.py [units] [--queries N]
     [--loop-queries N] [--json-units 100000,1000000] [--skip-fuzzy]
     (--json-units "" leaves the output figures out)
"""

from __future__ import annotations

import argparse
import heapq
import itertools
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from measure import peak_mib

ROOT = Path(__file__).resolve().parents[1]

VOCABULARY = 20_000
PLACEHOLDERS = ("{name}", "%d", "%s", "{count}", "%(file)s")


# English letter frequencies, so that texts have the character statistics of prose.
LETTERS = "etaoinshrdlcumwfgypbvkjxqz"
LETTER_WEIGHTS = list(
    itertools.accumulate(
        (12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8)
        + (2.4, 2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.15, 0.15, 0.10, 0.07)
    )
)


def _words(rng: random.Random) -> list[str]:
    """A vocabulary of 2 to 12 letters a word, in random Zipf rank order."""
    words: set[str] = set()
    while len(words) < VOCABULARY:
        length = min(12, max(2, round(rng.lognormvariate(1.6, 0.35))))
        words.add("".join(rng.choices(LETTERS, cum_weights=LETTER_WEIGHTS, k=length)))
    ranked = sorted(words)
    rng.shuffle(ranked)
    return ranked


def sentences(count: int, seed: int = 7) -> list[tuple[str, str | None]]:
    """(source, target) pairs; every other one translated, placeholders kept in the target."""
    rng = random.Random(seed)
    words = _words(rng)
    weights = list(itertools.accumulate(1 / (rank + 1) ** 1.07 for rank in range(len(words))))
    pairs = []
    for index in range(count):
        chosen = rng.choices(words, cum_weights=weights, k=rng.randint(3, 10))
        if index % 3 == 0:
            chosen.insert(rng.randrange(len(chosen) + 1), rng.choice(PLACEHOLDERS))
        chosen[0] = chosen[0].capitalize()
        source = " ".join(chosen) + rng.choice((".", "", "?", "!"))
        target = ("DE " + source) if index % 2 == 0 else None
        pairs.append((source, target))
    return pairs


def build_document(count: int):
    from movra.data.structure import BaseStructure, Data

    units = {
        f"unit-{index:07d}": Data(source=source, target=target)
        for index, (source, target) in enumerate(sentences(count))
    }
    return BaseStructure(source_locale="en", target_locale="de", data=units)


def queries(count: int, per_kind: int, seed: int = 11) -> dict[str, list[str]]:
    rng = random.Random(seed)
    pairs = sentences(count)
    near = []
    for _ in range(per_kind):
        words = pairs[rng.randrange(count)][0].split()
        change = rng.randrange(4)
        if change == 0 and len(words) > 4:
            del words[rng.randrange(len(words))]
        elif change == 1:
            words[rng.randrange(len(words))] = "zorbat"
        elif change == 2:
            words.insert(rng.randrange(len(words)), words.pop())
        else:
            words = [word.upper() for word in words]
        near.append(" ".join(words))
    exact = [pairs[rng.randrange(count)][0] for _ in range(per_kind)]
    unrelated = [f"Qqxv{n} wwyz{n} jjh{n}" for n in range(max(3, per_kind // 4))]
    return {"near": near, "exact": exact, "unrelated": unrelated}


def normalized_sources(document) -> list[tuple[str, str]]:
    from movra.logic import _canonical_match_text

    return [(key, _canonical_match_text(data.source).text) for key, data in document.data.items()]


# ---------------------------------------------------------------------------
# Children


def child_movra(count: int, per_kind: int) -> dict:
    from movra.logic import Movra, _canonical_match_text

    wrapper = Movra(build_document(count))
    asked = queries(count, per_kind)
    loaded = peak_mib()
    started = time.perf_counter()
    wrapper.fuzzy_find(asked["near"][0])
    first = time.perf_counter() - started
    figures: dict = {"first_s": first, "loaded_mb": loaded, "top10": {}, "considered": {}}
    for kind, texts in asked.items():
        times = []
        for text in texts:
            started = time.perf_counter()
            found = wrapper.fuzzy_find(text)
            times.append(time.perf_counter() - started)
            if kind == "near":
                figures["top10"][text] = [(r.unit_id, r.score, r.can_apply) for r in found]
                q = _canonical_match_text(text).text
                considered = wrapper._source_index.get(q, []) + wrapper._candidate_ids(
                    q, set(), 2000, exclude_source=q
                )
                figures["considered"][text] = considered
        figures[kind] = statistics.median(times)
        figures[kind + "_max"] = max(times)
    figures["peak_mb"] = peak_mib()
    return figures


def child_loop(count: int, per_kind: int, how: str, limit: int) -> dict:
    import difflib

    from movra.logic import _canonical_match_text, _reformed_translation

    document = build_document(count)
    asked = queries(count, per_kind)["near"][:limit]
    sources = normalized_sources(document)
    texts = [text for _, text in sources]
    loaded = peak_mib()
    times, best, best_applicable = [], {}, {}
    for query in asked:
        q = _canonical_match_text(query).text
        started = time.perf_counter()
        if how == "loop":
            scores = [
                (difflib.SequenceMatcher(None, q, text).ratio(), key) for key, text in sources
            ]
            heapq.nlargest(10, scores, key=lambda pair: pair[0])
        else:
            difflib.get_close_matches(q, texts, n=10, cutoff=0.0)
        times.append(time.perf_counter() - started)
        if how == "loop":
            # Not timed: the best units, overall and among those whose translation applies
            # (what fuzzy_find ranks first), ties included.
            ranked = sorted(scores, key=lambda pair: pair[0], reverse=True)
            top_score = ranked[0][0]
            best[query] = [key for score, key in ranked if score == top_score]
            applicable_score, keys = None, []
            for score, key in ranked:
                if applicable_score is not None and score < applicable_score:
                    break
                unit = document.data[key]
                if _reformed_translation(unit.source, unit.target, query)[0] is not None:
                    applicable_score = score
                    keys.append(key)
            best_applicable[query] = (applicable_score, keys)
    return {
        "median": statistics.median(times),
        "max": max(times),
        "best": best,
        "best_applicable": best_applicable,
        "loaded_mb": loaded,
        "peak_mb": peak_mib(),
    }


def child_output(count: int, how: str, target: str) -> dict:
    from movra.compat import record_fields, record_to_dict
    from movra.logic import Movra

    document = build_document(count)
    # Reading a field makes its default (an empty mapping, a fresh Meta) for good: read them
    # all first, so that the figure above the loaded document is the writer's own.
    for data in document.data.values():
        record_to_dict(data)
    loaded = peak_mib()
    started = time.perf_counter()
    if how == "output":
        Movra(document).output(target)
    else:
        whole = {name: getattr(document, name) for name in record_fields(document)}
        whole["data"] = {key: record_to_dict(data) for key, data in document.data.items()}
        text = json.dumps(whole, indent=2, ensure_ascii=False, default=str)
        with open(target, "w", encoding="utf-8", newline="\n") as stream:
            stream.write(text + "\n")
    seconds = time.perf_counter() - started
    return {
        "seconds": seconds,
        "bytes": os.path.getsize(target),
        "loaded_mb": loaded,
        "peak_mb": peak_mib(),
    }


def run_child(*arguments: str) -> dict:
    result = subprocess.run(
        [sys.executable, __file__, "--child", *arguments],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Report


def fuzzy_report(count: int, per_kind: int, loop_queries: int) -> None:
    print(f"fuzzy_find over {count:,} units ({per_kind} queries of each kind)")
    mine = run_child("movra", str(count), str(per_kind))
    loop = run_child("loop", str(count), str(per_kind), str(loop_queries))
    close = run_child("close", str(count), str(per_kind), str(min(loop_queries, 3)))
    print(f"  {'case':<34}{'seconds':>10}{'peak RSS MB':>13}{'above load MB':>15}")

    def row(name: str, seconds: float, figures: dict) -> None:
        above = figures["peak_mb"] - figures["loaded_mb"]
        print(f"  {name:<34}{seconds:>10.3f}{figures['peak_mb']:>13.1f}{above:>15.1f}")

    row("movra first query (index build)", mine["first_s"], mine)
    for kind in ("near", "exact", "unrelated"):
        row(f"movra warm, {kind} (median)", mine[kind], mine)
    row("plain difflib loop (median)", loop["median"], loop)
    row("get_close_matches (median)", close["median"], close)
    considered = sum(
        bool(set(keys) & set(mine["considered"][query])) for query, keys in loop["best"].items()
    )
    in_top = 0
    for query, (score, keys) in loop["best_applicable"].items():
        found = mine["top10"][query]
        if any(unit_id in keys or (apply and s >= score) for unit_id, s, apply in found):
            in_top += 1
    asked = len(loop["best"])
    print(f"  warm near-duplicate query vs plain loop: {loop['median'] / mine['near']:.1f}x faster")
    print(f"  index build vs one plain-loop query: {mine['first_s'] / loop['median']:.2f}")
    print(
        f"  plain loop's best unit among movra's exact units and candidates: {considered}/{asked}"
    )
    print(f"  plain loop's best applicable unit in movra's top ten: {in_top}/{asked}")


def output_report(counts: list[int]) -> None:
    directory = Path(tempfile.mkdtemp(prefix="bench-wrapper-json-"))
    print("\noutput('x.json') beside json.dumps of the whole document")
    print(f"  {'case':<28}{'seconds':>9}{'MB/s':>8}{'peak RSS MB':>13}{'above load MB':>15}")
    for count in counts:
        for how in ("output", "dumps"):
            target = directory / f"{how}-{count}.json"
            figures = run_child("json", str(count), how, str(target))
            size = figures["bytes"] / 1e6
            above = figures["peak_mb"] - figures["loaded_mb"]
            print(
                f"  {how + ' ' + format(count, ','):<28}{figures['seconds']:>9.2f}"
                f"{size / figures['seconds']:>8.1f}{figures['peak_mb']:>13.1f}{above:>15.1f}"
            )
            target.unlink()
    directory.rmdir()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--loop-queries", type=int, default=20)
    parser.add_argument("--json-units", default="100000,1000000")
    parser.add_argument("--skip-fuzzy", action="store_true")
    parser.add_argument("--child", nargs="+", default=None)
    args = parser.parse_args()
    if args.child:
        case, *rest = args.child
        if case == "movra":
            figures = child_movra(int(rest[0]), int(rest[1]))
        elif case in ("loop", "close"):
            figures = child_loop(int(rest[0]), int(rest[1]), case, int(rest[2]))
        else:
            figures = child_output(int(rest[0]), rest[1], rest[2])
        print(json.dumps(figures))
        return
    if not args.skip_fuzzy:
        fuzzy_report(args.units, args.queries, args.loop_queries)
    output_report([int(n) for n in args.json_units.split(",") if n])


if __name__ == "__main__":
    main()
