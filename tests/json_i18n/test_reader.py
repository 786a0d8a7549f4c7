"""The JSON i18n reader: its target index, the separate-files and multilingual reads."""

from __future__ import annotations

import asyncio
import json
import os
import tempfile
import threading

import pytest

from movra.data.structure import Data, Meta, TargetData, TranslationStatus
from movra.parsers.json_i18n import JsonI18nExtractor, extraction
from movra.parsers.json_i18n.extraction import _JsonI18nIndex
from movra.parsers.json_i18n.streaming import LocaleRoot

NEW = TranslationStatus.NEW
TRANSLATED = TranslationStatus.TRANSLATED


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The temporary location of the index directories, to watch what is left."""
    root = tmp_path / "temp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def files(tmp_path):
    def write(**texts: str) -> dict[str, str]:
        paths = {}
        for name, text in texts.items():
            path = tmp_path / name.replace("__", ".").replace("_dot_", ".")
            path.write_text(text, encoding="utf-8")
            paths[name] = str(path)
        return paths

    return write


def write_file(tmp_path, name: str, text: str) -> str:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def source_keys(index: _JsonI18nIndex, path: str) -> list[tuple[str, tuple[str, ...]]]:
    return [(key, key_path) for key, key_path, _ in index.iter_source_file(path)]


# -- the target index ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "keys"),
    [
        pytest.param(
            '{"a": "1", "a": "2", "a.b": "3", "a": "4"}', ["a", "a#2", "a.b", "a#3"], id="repeats"
        ),
        pytest.param(
            '{"a": "1", "a#2": "2", "a": "3", "a": "4"}',
            ["a", "a#2", "a#3", "a#4"],
            id="taken-candidate-skipped",
        ),
        pytest.param(
            '{"a": "1", "a": "2", "a#2": "3"}', ["a", "a#2", "a#2#2"], id="literal-after-generated"
        ),
        pytest.param('{"k#2": "1", "k": "2", "k": "3"}', ["k#2", "k", "k#3"], id="literal-first"),
        pytest.param('{"a": {"b": "1"}, "a.b": "2"}', ["a.b", "a.b#2"], id="path-then-dotted-name"),
    ],
)
def test_unique_keys(temp_root, tmp_path, text, keys):
    path = write_file(tmp_path, "s.json", text)
    with _JsonI18nIndex() as index:
        assert [key for key, _ in source_keys(index, path)] == keys


def test_dotted_name_and_path_keep_their_key_paths(temp_root, tmp_path):
    path = write_file(tmp_path, "s.json", '{"a.b": "1", "a": {"b": "2"}}')
    with _JsonI18nIndex() as index:
        assert source_keys(index, path) == [("a.b", ("a.b",)), ("a.b#2", ("a", "b"))]


@pytest.mark.parametrize("batch_rows", [1, 2, 3, 1024])
def test_target_repeats_line_up_with_the_source(temp_root, tmp_path, monkeypatch, batch_rows):
    monkeypatch.setattr(extraction, "_TARGET_BATCH_ROWS", batch_rows)
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", batch_rows)
    source = write_file(tmp_path, "s.json", '{"k": "1", "x": "2", "k": "3", "k": "4"}')
    target = write_file(
        tmp_path, "t.json", '{"k": "A", "k": "B", "y": "C", "k#2": "F", "z": "D", "k": "E"}'
    )
    with _JsonI18nIndex() as index:
        index.add_target_file("de", target)
        found = {key: index.targets_for(key) for key, _, _ in index.iter_source_file(source)}
    # The literal "k#2" of the target comes after the generated one: it becomes "k#2#2".
    assert found == {"k": {"de": "A"}, "x": {}, "k#2": {"de": "B"}, "k#3": {"de": "E"}}


@pytest.mark.parametrize("batch_rows", [1, 2, 256])
def test_source_walk_failure_follows_the_leaves_before_it(
    temp_root, tmp_path, monkeypatch, batch_rows
):
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", batch_rows)
    path = write_file(tmp_path, "s.json", '{"a": "1", "b": "2", "a": "3"} z')
    keys = []
    with _JsonI18nIndex() as index:
        with pytest.raises(json.JSONDecodeError, match="Extra data after the top-level"):
            for key, _, _ in index.iter_source_file(path):
                keys.append(key)
    assert keys == ["a", "b", "a#2"]


def test_same_locale_added_twice(temp_root, tmp_path):
    first = write_file(tmp_path, "a.json", '{"k": "1", "k": "2", "only": "3"}')
    second = write_file(tmp_path, "b.json", '{"k": "one", "k": "two"}')
    source = write_file(tmp_path, "s.json", '{"k": "", "k": "", "only": "", "new": ""}')
    with _JsonI18nIndex() as index:
        index.add_target_file("de", first)
        index.add_target_file("de", second)
        index.add_target_file("fr", write_file(tmp_path, "c.json", "{}"))
        found = [index.targets_for(key) for key, _, _ in index.iter_source_file(source)]
    assert found == [{"de": "one"}, {"de": "two"}, {"de": "3"}, {}]


def test_multilingual_targets_and_source(temp_root, tmp_path):
    path = write_file(
        tmp_path,
        "m.json",
        '{"en": {"k": "1", "k": "2"}, "de": {"k": "A", "k": "B", "x": "C"}, "fr": {"k": "U"}}',
    )
    roots = (LocaleRoot("de", "de", 1), LocaleRoot("fr", "fr", 1))
    with _JsonI18nIndex() as index:
        index.add_multilingual_targets(path, roots)
        found = [
            (key, key_path, text, index.targets_for(key))
            for key, key_path, text in index.iter_multilingual_source(
                path, LocaleRoot("en", "en", 1)
            )
        ]
    assert found == [
        ("k", ("k",), "1", {"de": "A", "fr": "U"}),
        ("k#2", ("k",), "2", {"de": "B"}),
    ]


def index_directories(root) -> list[str]:
    return sorted(os.listdir(root))


def test_index_directory_lives_within_the_scope(temp_root, tmp_path):
    path = write_file(tmp_path, "s.json", '{"a": "1", "b": "2"}')
    with _JsonI18nIndex() as index:
        [name] = index_directories(temp_root)
        assert name.startswith("movra-json-i18n-")
        next(index.iter_source_file(path))
        index._budget = 0
        index._check_budget()
        assert index.on_disk
        # The on-disk index's files are gone from the directory as soon as they are open.
        assert os.listdir(temp_root / name) == []
    assert index_directories(temp_root) == []

    with pytest.raises(RuntimeError, match="inside"), _JsonI18nIndex():
        raise RuntimeError("inside")
    assert index_directories(temp_root) == []


def on_disk_index() -> _JsonI18nIndex:
    index = _JsonI18nIndex()
    index._move_to_disk()
    assert index.on_disk
    return index


def failing_close(monkeypatch):
    real = extraction._native("json_run_index_close")

    def close(disk):
        real(disk)
        raise OSError("close failed")

    monkeypatch.setitem(extraction._native_functions, "json_run_index_close", close)


def test_index_close_failure_comes_after_the_removal(temp_root, monkeypatch):
    index = on_disk_index()
    failing_close(monkeypatch)
    with pytest.raises(OSError, match="close failed"):
        index.__exit__(None, None, None)
    assert index_directories(temp_root) == []


def test_index_removal_failure_takes_the_place_of_a_close_failure(temp_root, monkeypatch):
    index = on_disk_index()
    failing_close(monkeypatch)

    def failing_rmtree(path, *args, **kwargs):
        raise PermissionError("removal failed")

    monkeypatch.setattr(extraction.shutil, "rmtree", failing_rmtree)
    with pytest.raises(PermissionError, match="removal failed"):
        index.__exit__(None, None, None)


def test_index_failing_to_move_to_disk_leaves_no_directory(temp_root, tmp_path, monkeypatch):
    def refuse(directory):
        raise OSError("no room")

    monkeypatch.setitem(extraction._native_functions, "json_run_index", refuse)
    monkeypatch.setattr(extraction, "_MEMORY_BUDGET", 0)
    source = write_file(tmp_path, "en.json", '{"a": "1"}')
    target = write_file(tmp_path, "de.json", '{"a": "A"}')
    with pytest.raises(OSError, match="no room"):
        list(JsonI18nExtractor(source, "en", target_filepaths={"de": target}).extract())
    assert index_directories(temp_root) == []


@pytest.mark.parametrize("name", ["temp \u00e9\u4e2d", "temp-\udcff"])
def test_on_disk_index_in_any_directory_python_names(tmp_path, monkeypatch, name):
    # A name that is not UTF-8 on disk reaches Python as a surrogate escape.
    root = tmp_path / name
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    source = write_file(tmp_path, "en.json", '{"a": "1", "b": {"c": "2"}, "a": "3"}')
    target = write_file(tmp_path, "de.json", '{"a": "A", "b": {"c": "C"}, "a": "A3"}')

    def read():
        return list(JsonI18nExtractor(source, "en", target_filepaths={"de": target}).extract())

    in_memory = read()
    monkeypatch.setattr(extraction, "_MEMORY_BUDGET", 0)
    assert read() == in_memory
    assert [data.targets["de"].text for _, data in in_memory] == ["A", "C", "A3"]
    assert os.listdir(root) == []


# The same read held in memory, moved to disk at once, in the targets and in the source.
BUDGET_CASES = [
    pytest.param(
        '{"k": "1", "x": {"y": "2"}, "k": "3", "k#2": "4", "files_one": "f", "files_other": "fs"}',
        '{"k": "A", "k": "B", "k#2": "C", "files_few": "F", "files_one": "O", "files_many": "M"}',
        False,
        id="repeats-and-target-plurals",
    ),
    pytest.param(
        "{" + ", ".join(f'"s{n}.k": "t{n}"' for n in range(40)) + ', "s3.k": "again"}',
        '{"s1.k": "one", "s39.k": "last"}',
        True,
        id="source-past-the-budget",
    ),
    pytest.param(
        '{"a": "1", "\\u0000": "n", "é\\ud800": "x", "b": "2", "a": "3"} z',
        '{"a": "A", "\\u0000": "N"}',
        False,
        id="failure-after-leaves",
    ),
    pytest.param('{"a": "1", "\\ud800": "2", "c": "3"}', '{"a": "A"}', False, id="surrogate-name"),
]


def read_at_budget(source: str, target: str | None) -> tuple[list, object]:
    extractor = JsonI18nExtractor(source, "en", target_filepaths={"de": target} if target else {})
    units: list = []
    try:
        units.extend(extractor.extract())
    except (ValueError, RuntimeError) as error:
        return units, (type(error), str(error))
    return units, extractor.target_locales


@pytest.mark.parametrize(("source_text", "target_text", "mid_source"), BUDGET_CASES)
def test_reads_agree_at_every_budget(
    temp_root, tmp_path, monkeypatch, source_text, target_text, mid_source
):
    source = write_file(tmp_path, "en.json", source_text)
    target = write_file(tmp_path, "de.json", target_text)
    multilingual = write_file(
        tmp_path, "m.json", f'{{"en": {source_text.removesuffix(" z")}, "de": {target_text}}}'
    )
    resumed: list[int] = []
    real = _JsonI18nIndex._resolve

    def resolve(self, open_keys, skip):
        resumed.append(skip)
        return real(self, open_keys, skip)

    monkeypatch.setattr(_JsonI18nIndex, "_resolve", resolve)
    reads = [(source, target), (source, None), (multilingual, None)]
    in_memory = [read_at_budget(*read) for read in reads]
    for budget in (0, 150, 1200):
        monkeypatch.setattr(extraction, "_MEMORY_BUDGET", budget)
        assert [read_at_budget(*read) for read in reads] == in_memory, budget
    assert index_directories(temp_root) == []
    if mid_source:
        # Some reads moved to disk part way through the source walk.
        assert any(resumed)


PEAK_READ = """
import hashlib, sys
from pathlib import Path
from movra.parsers.json_i18n import JsonI18nExtractor, extraction

source, target, budget = sys.argv[1], sys.argv[2], int(sys.argv[3])
extraction._MEMORY_BUDGET = budget
digest = hashlib.sha256()
for item in JsonI18nExtractor(source, "en", target_filepaths={"de": target}).extract():
    digest.update(repr(item).encode("utf-8", "surrogatepass"))
# The high-water mark of this process's own memory.
status = Path("/proc/self/status").read_text()
print(digest.hexdigest(), int(status.split("VmHWM:")[1].split()[0]) // 1024)
"""


def write_repeats(tmp_path, repeats: int) -> tuple[str, str]:
    """A source and a target that repeat one key, among many other keys and a literal
    repeat."""
    source: list[str] = []
    target: list[str] = []
    for n in range(repeats):
        source.append(f'"k": "v{n}"')
        target.append(f'"k": "w{n}"')
        if n % 3 == 0:
            source.append(f'"s{n}": {{"k": "x{n}"}}')
            target.append(f'"s{n}": {{"k": "y{n}"}}')
    source.insert(repeats // 2, '"k#5": "literal"')
    return (
        write_file(tmp_path, f"en{repeats}.json", "{" + ", ".join(source) + "}"),
        write_file(tmp_path, f"de{repeats}.json", "{" + ", ".join(target) + "}"),
    )


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_on_disk_index_memory_stays_bounded_by_the_budget(tmp_path):
    # Past a small budget, one key repeated ten times more takes about the same memory,
    # and every read gives the units of the index held in memory.
    import subprocess
    import sys

    import movra

    env = {**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(movra.__file__))}

    def read(source: str, target: str, budget: int) -> tuple[str, int]:
        done = subprocess.run(
            [sys.executable, "-c", PEAK_READ, source, target, str(budget)],
            capture_output=True,
            text=True,
            env=env,
            timeout=600,
            check=False,
        )
        assert done.returncode == 0, done.stderr
        digest, peak = done.stdout.split()
        return digest, int(peak)

    small = write_repeats(tmp_path, 20000)
    large = write_repeats(tmp_path, 200000)
    assert read(*small, 50000)[0] == read(*small, 10**12)[0]
    digest, peak_large = read(*large, 50000)
    assert digest == read(*large, 10**12)[0]
    peak_small = read(*small, 50000)[1]
    # Held in one partition, the repeats took about 50 MiB more.
    assert peak_large - peak_small < 30, (peak_small, peak_large)


def test_a_source_changed_after_its_keys_were_read_ahead(temp_root, tmp_path, monkeypatch):
    source = write_file(tmp_path, "en.json", '{"a": "1", "b": "2"}')
    target = write_file(tmp_path, "de.json", '{"a": "A"}')
    monkeypatch.setattr(extraction, "_MEMORY_BUDGET", 0)

    def other_keys(path):
        yield ["a", "c"]

    monkeypatch.setattr(extraction, "_file_keys", other_keys)
    with pytest.raises(RuntimeError, match="changed while it was being read"):
        list(JsonI18nExtractor(source, "en", target_filepaths={"de": target}).extract())
    assert index_directories(temp_root) == []


@pytest.mark.parametrize("end", ["closed", "collected"])
def test_on_disk_read_ended_early_leaves_no_files(temp_root, tmp_path, monkeypatch, end):
    import gc

    source = write_file(tmp_path, "en.json", '{"a": "1", "b": "2", "c": "3"}')
    target = write_file(tmp_path, "de.json", '{"a": "A", "b": "B"}')
    monkeypatch.setattr(extraction, "_MEMORY_BUDGET", 0)
    units = JsonI18nExtractor(source, "en", target_filepaths={"de": target}).extract()
    key, data = next(units)
    assert (key, data.targets["de"].text) == ("a", "A")
    assert index_directories(temp_root) != []
    if end == "closed":
        units.close()
    else:
        del units
        gc.collect()
    assert index_directories(temp_root) == []


# -- the separate-files read -----------------------------------------------------------


def unit(source, key_path, *, target=None, targets=None, status=NEW) -> Data:
    return Data(
        source=source,
        target=target,
        targets=targets or {},
        meta=Meta(),
        status=status,
        extensions={
            "input_format": "json_i18n",
            "json_path": json.dumps(list(key_path), ensure_ascii=False),
        },
    )


def test_single_target_file(temp_root, files):
    paths = files(en__json='{"greeting": "Hello", "bye": "Bye"}', de__json='{"greeting": "Hallo"}')
    reader = JsonI18nExtractor(paths["en__json"], target_filepath=paths["de__json"])
    assert list(reader.extract()) == [
        ("greeting", unit("Hello", ["greeting"], target="Hallo", status=TRANSLATED)),
        ("bye", unit("Bye", ["bye"])),
    ]
    fields = (
        reader.source_locale,
        reader.source_language,
        reader.target_locale,
        reader.target_language,
        reader.target_locales,
        reader.target_languages,
        reader.export_origin,
        reader.extensions,
    )
    assert fields == ("en", "en", "de", "de", ("de",), ("de",), "", {"input_format": "json_i18n"})


def test_several_target_files(temp_root, files):
    paths = files(
        s__json='{"a": "A", "b": "B"}', a__json='{"a": "Ah", "b": ""}', b__json='{"b": "Be"}'
    )
    reader = JsonI18nExtractor(
        paths["s__json"], target_filepaths={"de_DE": paths["a__json"], "fr": paths["b__json"]}
    )
    items = list(reader.extract())
    assert items == [
        (
            "a",
            unit(
                "A",
                ["a"],
                targets={
                    "de-DE": TargetData(text="Ah", status=TRANSLATED),
                    "fr": TargetData(text=None, status=NEW),
                },
            ),
        ),
        (
            "b",
            unit(
                "B",
                ["b"],
                targets={
                    "de-DE": TargetData(text="", status=NEW),
                    "fr": TargetData(text="Be", status=TRANSLATED),
                },
            ),
        ),
    ]
    assert list(items[0][1].targets) == ["de-DE", "fr"]
    assert (reader.source_locale, reader.target_locale) == ("", None)  # "s" is too short
    assert (reader.target_locales, reader.target_languages) == (("de-DE", "fr"), ("de", "fr"))


def test_requested_target_locale_reads_every_file_uses_one(temp_root, files, monkeypatch):
    paths = files(s__json='{"a": "A"}', a__json='{"a": "Ah"}', b__json='{"a": "Ba"}')
    read = []
    real = _JsonI18nIndex.add_target_file
    monkeypatch.setattr(
        _JsonI18nIndex,
        "add_target_file",
        lambda self, locale, path: (read.append(locale), real(self, locale, path))[1],
    )
    reader = JsonI18nExtractor(
        paths["s__json"],
        "en",
        "de",
        target_filepaths={"de": paths["a__json"], "fr": paths["b__json"]},
    )
    assert list(reader.extract()) == [("a", unit("A", ["a"], target="Ah", status=TRANSLATED))]
    assert read == ["de", "fr"]
    assert (reader.target_locales, reader.target_languages) == (("de",), ("de",))


@pytest.mark.parametrize(
    ("name", "locale"),
    [
        ("en.json", "en"),
        ("pt_br.json", "pt-BR"),
        ("EN.JSON", "en"),
        ("dir/zh-hant-tw.json", "zh-Hant-TW"),
        ("messages.json", "messages"),
        ("translations.json", "translations"),
        ("tr-x.json", "tr-x"),
        ("out_1.json", "out_1"),
        ("strings.json", "strings"),
        ("app.main.json", None),
        ("1x.json", None),
        ("e.json", None),
        (".json", None),
        ("en.yaml", None),
        ("en", None),
        ("d\u00e9.json", "d\u00e9"),
    ],
)
def test_locale_from_filename(name, locale):
    assert JsonI18nExtractor("x.json")._locale_from_filename(name) == locale


def test_target_file_without_a_locale(temp_root, files):
    paths = files(app_dot_main__json='{"a": "Ah"}', s__json='{"a": "A"}')
    reader = JsonI18nExtractor(paths["s__json"], target_filepath=paths["app_dot_main__json"])
    assert list(reader.extract()) == [("a", unit("A", ["a"]))]
    assert (reader.target_locale, reader.target_locales) == (None, ())

    # An empty requested locale is single-target mode for that very file.
    reader = JsonI18nExtractor(paths["s__json"], "", "", paths["app_dot_main__json"])
    assert list(reader.extract()) == [("a", unit("A", ["a"], target="Ah", status=TRANSLATED))]
    assert (reader.target_locales, reader.target_languages) == (("",), ("",))


def test_locales_are_normalised_at_construction():
    reader = JsonI18nExtractor("x.json", "en_us", "PT_br", None, {"de": "d.json"})
    assert (reader.source_locale, reader.target_locale) == ("en-US", "pt-BR")
    assert JsonI18nExtractor("x.json", "English").source_locale == "English"
    assert reader.target_filepaths == {"de": "d.json"}


def test_one_locale_root_is_a_plain_file(temp_root, files):
    paths = files(en__json='{"en": {"hi": "Hello"}}')
    reader = JsonI18nExtractor(paths["en__json"])
    assert list(reader.extract()) == [("en.hi", unit("Hello", ["en", "hi"]))]


def test_json_path_text(temp_root, files):
    paths = files(s__json='{"\u00e4pp": {"ti\\"t\\nle": "x"}}')
    [(key, data)] = JsonI18nExtractor(paths["s__json"]).extract()
    assert key == '\u00e4pp.ti"t\nle'
    assert data.extensions["json_path"] == '["\u00e4pp", "ti\\"t\\nle"]'


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        pytest.param((b"x.json",), "filepath must be str", id="filepath"),
        pytest.param(("x.json", None), "source_locale must be str", id="source-locale"),
        pytest.param(("x.json", "", 1), "target_locale must be str or None", id="target-locale"),
        pytest.param(("x.json", "", None, 1), "target_filepath must be str", id="target-filepath"),
        pytest.param(("x.json", "", None, None, ["a"]), "target_filepaths must be", id="mapping"),
    ],
)
def test_argument_types(arguments, message):
    with pytest.raises(TypeError, match=message):
        JsonI18nExtractor(*arguments)


def test_target_filepaths_entries_are_checked_when_reading_starts(temp_root, files):
    paths = files(s__json='{"a": "A"}')
    reader = JsonI18nExtractor(paths["s__json"], target_filepaths={"de": 1})  # type: ignore[dict-item]
    items = reader.extract()
    with pytest.raises(TypeError, match="target_filepaths value must be str"):
        next(items)
    with pytest.raises(TypeError, match="include_tags must be bool"):
        reader.extract(include_tags=1)  # type: ignore[arg-type]


def test_reading_starts_at_the_first_pull(temp_root, tmp_path, files):
    reader = JsonI18nExtractor(str(tmp_path / "missing.json"))
    items = reader.extract()
    with pytest.raises(FileNotFoundError):
        next(items)
    paths = files(s__json='{"a": "A"}')
    reader = JsonI18nExtractor(paths["s__json"], target_filepath=str(tmp_path / "de.json"))
    items = reader.extract()
    assert reader.target_locale is None  # nothing inferred before the first pull
    with pytest.raises(FileNotFoundError):
        next(items)
    assert index_directories(temp_root) == []


# -- the multilingual read -------------------------------------------------------------

MULTILINGUAL = '{"en": {"a": "Hello", "b": "Bye"}, "fr": {"a": "Salut", "c": "Zut"}}'


@pytest.mark.parametrize(
    ("name", "source_locale", "target_locale", "expected_source", "units", "target_locales"),
    [
        pytest.param(
            "m.json",
            "fr",
            None,
            "fr",
            [("a", "Salut", {"en": "Hello"}), ("c", "Zut", {"en": None})],
            ("en",),
            id="source-locale-chooses",
        ),
        pytest.param(
            "fr.json",
            "",
            None,
            "fr",
            [("a", "Salut", {"en": "Hello"}), ("c", "Zut", {"en": None})],
            ("en",),
            id="file-name-chooses",
        ),
        pytest.param(
            "m.json",
            "",
            None,
            "en",
            [("a", "Hello", {"fr": "Salut"}), ("b", "Bye", {"fr": None})],
            ("fr",),
            id="first-root-otherwise",
        ),
    ],
)
def test_multilingual_read(
    temp_root, tmp_path, name, source_locale, target_locale, expected_source, units, target_locales
):
    path = write_file(tmp_path, name, MULTILINGUAL)
    reader = JsonI18nExtractor(path, source_locale, target_locale)
    items = list(reader.extract())
    expected = [
        (
            key,
            unit(
                source,
                [key],
                targets={
                    locale: TargetData(text=text, status=TRANSLATED if text else NEW)
                    for locale, text in targets.items()
                },
            ),
        )
        for key, source, targets in units
    ]
    assert items == expected
    assert (reader.source_locale, reader.source_language) == (expected_source, expected_source)
    assert reader.target_locales == target_locales


@pytest.mark.parametrize(
    ("text", "source_locale"),
    [
        # Two groups named like language codes beside one that is not.
        ('{"general": {"t": "Units"}, "ms": {"one": "ms"}, "km": {"one": "km"}}', "en"),
        ('{"general": {"t": "Units"}, "ms": {"one": "ms"}, "km": {"one": "km"}}', ""),
        # Every member a locale root, but the source locale is none of them.
        ('{"id": {"t": "Id"}, "no": {"t": "No"}}', "en"),
        # A member named like a locale whose value is no object.
        ('{"en": {"a": "Hello"}, "fr": {"a": "Salut"}, "de": "Hallo"}', "en"),
    ],
)
@pytest.mark.parametrize("how", ["whole", "streamed", "written"])
def test_a_one_locale_file_is_not_read_as_multilingual(tmp_path, text, source_locale, how):
    import json

    import movra

    path = write_file(tmp_path, "m.json", text)
    keywords = {"runtime_placeholders": False, "inline_placeholders": False}
    if how == "streamed":
        read = movra.stream.json_i18n(path, source_locale, **keywords)
        units = dict(read.items)
    else:
        read = movra.parse.json_i18n(path, source_locale, progress=False, **keywords)
        units = read.data
    assert (read.source_locale, read.target_locales) == (source_locale, ())
    leaves = {}

    def walk(prefix, value):
        for name, inner in value.items():
            if isinstance(inner, dict):
                walk(prefix + (name,), inner)
            else:
                leaves[".".join(prefix + (name,))] = inner

    walk((), json.loads(text))
    assert {key: unit.source for key, unit in units.items()} == leaves
    if how == "written":
        out = tmp_path / "out.json"
        movra.write.json_i18n(read, out)
        assert json.loads(out.read_text(encoding="utf-8")) == json.loads(text)


@pytest.mark.parametrize("target_locale", ["en", "es"])
def test_multilingual_requested_target_without_root(temp_root, tmp_path, target_locale):
    path = write_file(tmp_path, "m.json", MULTILINGUAL)
    reader = JsonI18nExtractor(path, "en", target_locale)
    assert list(reader.extract()) == [("a", unit("Hello", ["a"])), ("b", unit("Bye", ["b"]))]
    assert (reader.target_locales, reader.target_languages) == ((target_locale,), (target_locale,))


def test_multilingual_single_target(temp_root, tmp_path):
    path = write_file(tmp_path, "m.json", MULTILINGUAL[:-1] + ', "de": {"b": "Tsch\u00fcss"}}')
    reader = JsonI18nExtractor(path, "en", "de", target_filepath="ignored.json")
    assert list(reader.extract()) == [
        ("a", unit("Hello", ["a"])),
        ("b", unit("Bye", ["b"], target="Tsch\u00fcss", status=TRANSLATED)),
    ]


def test_multilingual_repeated_root_reads_the_last_occurrence(temp_root, tmp_path):
    path = write_file(
        tmp_path, "m.json", '{"en": {"a": "old"}, "fr": {"a": "Salut"}, "en": {"a": "new"}}'
    )
    assert [data.source for _, data in JsonI18nExtractor(path, "en").extract()] == ["new"]


# -- the index's lifetime in both branches ---------------------------------------------

BRANCHES = [
    pytest.param(('{"a": "1", "b": "2", "c": "3"}', '{"a": "x"}'), id="separate-files"),
    pytest.param(('{"en": {"a": "1", "b": "2", "c": "3"}, "de": {"a": "x"}}', None), id="multi"),
]


def branch_reader(tmp_path, texts, source_text=None) -> JsonI18nExtractor:
    source, target = texts
    path = write_file(tmp_path, "en.json", source_text or source)
    if target is None:
        return JsonI18nExtractor(path)
    return JsonI18nExtractor(path, target_filepath=write_file(tmp_path, "de.json", target))


@pytest.mark.parametrize("texts", BRANCHES)
def test_index_removed_after_each_ending(temp_root, tmp_path, monkeypatch, texts):
    items = branch_reader(tmp_path, texts).extract()
    assert [key for key, _ in items] == ["a", "b", "c"]
    assert index_directories(temp_root) == []

    items = branch_reader(tmp_path, texts).extract()
    next(items)
    assert len(index_directories(temp_root)) == 1
    items.close()
    assert index_directories(temp_root) == []

    real = JsonI18nExtractor._make_data

    def failing(self, source_value, *rest):
        if source_value == "2":
            raise RuntimeError("unit failed")
        return real(self, source_value, *rest)

    monkeypatch.setattr(JsonI18nExtractor, "_make_data", failing)
    items = branch_reader(tmp_path, texts).extract()
    assert next(items)[0] == "a"
    with pytest.raises(RuntimeError, match="unit failed"):
        next(items)
    assert index_directories(temp_root) == []
    assert list(items) == []


@pytest.mark.parametrize("failing_at", [0, 2, 3, 6])
@pytest.mark.parametrize("options", [{}, {"include_tags": True}], ids=["plain", "tags"])
def test_units_before_a_failing_unit_come_first(
    temp_root, tmp_path, monkeypatch, failing_at, options
):
    # Units are made a batch at a time; one failing mid-batch still comes after the units
    # before it, and the index goes with the failure.
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", 4)
    texts = ["Hi {name}", "<b>x</b>", "plain", "%s", "y", "z", "<i>w</i>", "v"]
    source = write_file(tmp_path, "en.json", json.dumps({f"k{i}": t for i, t in enumerate(texts)}))
    real = JsonI18nExtractor._make_data

    def failing(self, source_value, *rest):
        if source_value == texts[failing_at]:
            raise RuntimeError("unit failed")
        return real(self, source_value, *rest)

    monkeypatch.setattr(JsonI18nExtractor, "_make_data", failing)
    items = JsonI18nExtractor(source, target_filepath=write_file(tmp_path, "de.json", "{}"))
    got = []
    with pytest.raises(RuntimeError, match="unit failed"):
        for key, _ in items.extract(**options):
            got.append(key)
    assert got == [f"k{i}" for i in range(failing_at)]
    assert index_directories(temp_root) == []


@pytest.fixture
def on_new_thread():
    """Runs a step on a thread of its own, giving its result or raising its error.

    Each thread stays alive until the test ends, so no two steps share a thread id.
    """
    hold = threading.Event()
    threads: list[threading.Thread] = []

    def run_step(step):
        outcome: list[tuple[str, object]] = []
        done = threading.Event()

        def run():
            try:
                outcome.append(("ok", step()))
            except BaseException as error:  # noqa: BLE001 - handed back to the test
                outcome.append(("error", error))
            done.set()
            hold.wait()

        thread = threading.Thread(target=run)
        threads.append(thread)
        thread.start()
        done.wait()
        [(kind, value)] = outcome
        if kind == "error":
            raise value  # type: ignore[misc]
        return value

    yield run_step
    hold.set()
    for thread in threads:
        thread.join()


@pytest.mark.parametrize("texts", BRANCHES)
def test_read_resumed_and_closed_from_other_threads(
    temp_root, tmp_path, monkeypatch, on_new_thread, texts
):
    # As the asynchronous bridge drives it: each pull, and the close, on another thread.
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", 1)
    items = branch_reader(tmp_path, texts).extract()
    first = on_new_thread(lambda: next(items))
    second = on_new_thread(lambda: next(items))
    assert [first[0], second[0]] == ["a", "b"]
    on_new_thread(items.close)
    assert index_directories(temp_root) == []


def test_source_syntax_error_comes_before_any_unit(temp_root, tmp_path):
    # The locale-root inspection reads the whole source before the walk.
    items = branch_reader(tmp_path, ('{"a": "1", "b": "2"} z', '{"a": "x"}')).extract()
    with pytest.raises(json.JSONDecodeError, match="Extra data after the top-level JSON object"):
        next(items)
    assert index_directories(temp_root) == []


def test_failing_target_file_fails_before_any_unit(temp_root, tmp_path):
    reader = branch_reader(tmp_path, ('{"a": "1"}', '{"a": "x",}'))
    items = reader.extract()
    with pytest.raises(json.JSONDecodeError, match="Expected a JSON object member name"):
        next(items)
    assert index_directories(temp_root) == []


def test_async_equals_blocking(temp_root, tmp_path):
    source = {
        f"group{g}": {f"key{k}": f"Text {g}.{k} <b>\u00e9</b>" for k in range(50)}
        for g in range(60)
    }
    target = {
        f"group{g}": {f"key{k}": f"Texte {g}.{k}" for k in range(0, 50, 3)} for g in range(60)
    }
    path = write_file(tmp_path, "en.json", json.dumps(source))
    target_path = write_file(tmp_path, "fr.json", json.dumps(target))

    async def drain():
        bridge = JsonI18nExtractor(path, target_filepath=target_path).extract_async(
            include_tags=True
        )
        return [item async for item in bridge]

    blocking = list(JsonI18nExtractor(path, target_filepath=target_path).extract(include_tags=True))
    assert len(blocking) == 3000
    assert asyncio.run(drain()) == blocking
    assert index_directories(temp_root) == []


@pytest.mark.parametrize("how", ["whole", "streamed", "target", "multilingual"])
def test_a_lone_surrogate_escape_reads_as_a_replacement_character(tmp_path, how, caplog):
    import movra

    text = '{"ok": "fine", "g": {"a": "\\ud800x"}}'
    if how == "multilingual":
        path = write_file(tmp_path, "m.json", '{"en": {"g": {"a": "A"}}, "de": ' + text + "}")
        read = movra.parse.json_i18n(path, "en", progress=False)
        assert read.data["g.a"].targets["de"].text == "\ufffdx"
    elif how == "target":
        source = write_file(tmp_path, "en.json", '{"ok": "Fine", "g": {"a": "A"}}')
        target = write_file(tmp_path, "de.json", text)
        read = movra.parse.json_i18n(source, "en", "de", target_filepath=target, progress=False)
        assert read.data["g.a"].target == "\ufffdx"
    else:
        path = write_file(tmp_path, "en.json", text)
        if how == "streamed":
            units = dict(movra.stream.json_i18n(path, "en").items)
        else:
            units = movra.parse.json_i18n(path, "en", progress=False).data
        assert {key: unit.source for key, unit in units.items()} == {"ok": "fine", "g.a": "\ufffdx"}
    assert "json': key 'g.a' holds a lone surrogate, kept as U+FFFD" in caplog.text


@pytest.mark.parametrize("where", ["source", "target"])
def test_a_lone_surrogate_escape_in_a_member_name_is_refused_naming_file_and_key(
    tmp_path, caplog, where
):
    import movra

    text = '{"ok": "fine", "t": "\\ud800", "g": {"\\udc00": "x"}, "z": "after"}'
    if where == "source":
        path = write_file(tmp_path, "en.json", text)
        with pytest.raises(ValueError, match=r"en\.json': key 'g\.\\udc00' holds a lone"):
            movra.parse.json_i18n(path, "en", progress=False)
    else:
        path = write_file(tmp_path, "en.json", '{"ok": "Fine"}')
        target = write_file(tmp_path, "de.json", text)
        with pytest.raises(ValueError, match=r"de\.json': key 'g\.\\udc00' holds a lone"):
            movra.parse.json_i18n(path, "en", "de", target_filepath=target, progress=False)
    # The text before the name is kept as U+FFFD, with its warning, before the failure.
    assert "json': key 't' holds a lone surrogate, kept as U+FFFD" in caplog.text


# -- the index in memory and after it moves to disk ------------------------------------

SPILL_READS = [
    pytest.param(
        {
            "en.json": '{"k": "1", "x": "2", "k": "3", "k#2": "4", "files_one": "f", '
            '"files_other": "fs", "k": "5"}',
            "de.json": '{"k": "A", "k": "B", "y": "C", "files_few": "FF", "k": "E", '
            '"files_one": "F1"}',
            "fr.json": '{"k": "U", "x": "V", "k": "W"}',
            "fr2.json": '{"x": "V2", "files_many": "FM"}',
        },
        {"de": "de.json", "fr": "fr.json", "it": "fr2.json"},
        id="separate-files",
    ),
    pytest.param(
        {
            # Targets whose own keys look like the repeats of others, before and after them.
            "en.json": '{"x": "1", "x#2": "2", "x": "3", "x": "4", "a": {"b": "5"}, "a.b#2": "6"}',
            "de.json": '{"x#2": "L", "x": "A", "x": "B", "x": "C", "x#3": "D", "x#2": "E", '
            '"a.b": "F", "a": {"b": "G"}, "a.b#2": "H"}',
        },
        {"de": "de.json"},
        id="repeat-like-target-keys",
    ),
    pytest.param(
        {
            "m.json": '{"en": {"k": "1", "k": "2", "g": {"n_one": "o", "n_other": "s"}}, '
            '"de": {"k": "A", "k": "B", "x": "C", "g": {"n_few": "NF", "n_other": "NO"}}, '
            '"fr": {"k": "U", "g": {"n_many": "NM"}}}'
        },
        None,
        id="multilingual",
    ),
]


def read_all(tmp_path, files, targets) -> list:
    for name, text in files.items():
        write_file(tmp_path, name, text)
    first = str(tmp_path / next(iter(files)))
    if targets is None:
        return list(JsonI18nExtractor(first).extract())
    paths = {locale: str(tmp_path / name) for locale, name in targets.items()}
    return list(JsonI18nExtractor(first, "en", target_filepaths=paths).extract())


@pytest.mark.parametrize(("files", "targets"), SPILL_READS)
@pytest.mark.parametrize("batch_rows", [1, 3, 1024])
def test_index_moved_to_disk_gives_the_same_units(
    temp_root, tmp_path, monkeypatch, files, targets, batch_rows
):
    monkeypatch.setattr(extraction, "_TARGET_BATCH_ROWS", batch_rows)
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", batch_rows)
    charges: list[int] = []
    moves: list[int] = []
    real_check = _JsonI18nIndex._check_budget
    real_move = _JsonI18nIndex._move_to_disk

    def checked(self):
        charges.append(self._charge)
        real_check(self)

    def counted(self):
        moves.append(self._charge)
        real_move(self)

    monkeypatch.setattr(_JsonI18nIndex, "_check_budget", checked)
    monkeypatch.setattr(_JsonI18nIndex, "_move_to_disk", counted)
    expected = read_all(tmp_path, files, targets)
    assert len(expected) > 5
    assert moves == []
    # At once, part way through the targets, part way through the source, or never.
    peak = max(charges)
    for budget in (0, peak // 3, peak * 9 // 10, 10**9):
        monkeypatch.setattr(extraction, "_MEMORY_BUDGET", budget)
        moves.clear()
        assert read_all(tmp_path, files, targets) == expected, budget
        assert len(moves) == (budget < 10**9)
        assert index_directories(temp_root) == []


@pytest.mark.parametrize(("files", "targets"), SPILL_READS[:2])
@pytest.mark.parametrize("batch_rows", [1, 3, 1024])
@pytest.mark.parametrize("moves", ["at-once", "in-the-source", "never"])
def test_batch_lookups_agree_with_key_lookups(
    temp_root, tmp_path, monkeypatch, files, targets, batch_rows, moves
):
    # The units take their targets a batch at a time; one key at a time must find the same.
    monkeypatch.setattr(extraction, "_TARGET_BATCH_ROWS", batch_rows)
    monkeypatch.setattr(extraction, "_SOURCE_BATCH_ROWS", batch_rows)
    for name, text in files.items():
        write_file(tmp_path, name, text)
    source = str(tmp_path / "en.json")

    def indexed() -> _JsonI18nIndex:
        index = _JsonI18nIndex()
        if moves == "at-once":
            index._budget = 0
        for locale, name in targets.items():
            index.add_target_file(locale, str(tmp_path / name))
        if moves == "in-the-source":
            index._budget = index._charge  # passed by the first source batch
        return index

    with indexed() as index:
        one_by_one = [
            (*item, index.targets_for(item[0])) for item in index.source_file_items(source)
        ]
        assert index.on_disk == (moves != "never")
    walked = []
    with indexed() as index:
        assert index.on_disk == (moves == "at-once")
        for keys, rows in index.source_file_batches(source):
            assert len(keys) == len(rows) <= batch_rows
            found = index.batch_targets(keys)
            assert found == [index.targets_for(key) for key in keys]
            walked += [
                (key, row[1], row[2], row[3], texts)
                for key, row, texts in zip(keys, rows, found, strict=True)
            ]
        assert index.on_disk == (moves != "never")
    assert walked == one_by_one
    assert any(texts for *_, texts in walked)
