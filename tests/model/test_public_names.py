import importlib
import importlib.metadata
import importlib.util
import sys
import tomllib
from pathlib import Path

import pytest

import movra
import movra.types
from movra import _api
from movra._compiled_manifest import EXPECTED_COMPILED_MODULES


def _module_available(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


def test_public_dir_is_a_fresh_copy():
    names = _api.public_dir()
    assert names == [
        "Movra",
        "async_",
        "convert",
        "database",
        "export",
        "messages",
        "parse",
        "placeholders",
        "stream",
        "types",
        "write",
    ]
    names.append("x")
    assert _api.public_dir() == _api.PUBLIC_NAMES and "x" not in _api.PUBLIC_NAMES
    assert dir(movra) == _api.PUBLIC_NAMES
    assert "io" not in dir(movra) and "Data" not in dir(movra)


def test_tables():
    assert _api._PUBLIC_MODULES == frozenset(_api.PUBLIC_NAMES[1:])
    assert _api._LEGACY_MODULES == {"db", "exporters", "io", "office", "parsers", "quick_parse"}
    assert list(_api._LEGACY_TYPES) == sorted(_api._LEGACY_TYPES)
    assert len(_api._LEGACY_TYPES) == 20
    for name, (_module, attribute) in _api._LEGACY_TYPES.items():
        assert attribute == name


@pytest.mark.parametrize("name", ["movra", "Parse", "", "Segment", "TYPES", "data"])
def test_unknown_names(name):
    with pytest.raises(AttributeError) as info:
        _api.get_attribute(name)
    assert info.value.args == (name,)


def test_name_must_be_text():
    with pytest.raises(TypeError):
        _api.get_attribute(1)


@pytest.mark.parametrize("name", [n for n in _api._LEGACY_TYPES if n != "MatchResult"])
def test_legacy_type_names(name):
    module_name, attribute = _api._LEGACY_TYPES[name]
    expected = getattr(importlib.import_module(module_name), attribute)
    assert _api.get_attribute(name) is expected
    assert getattr(movra, name) is expected


def test_types_module_and_legacy_io():
    assert _api.get_attribute("types") is movra.types is sys.modules["movra.types"]
    assert _api.get_attribute("io") is importlib.import_module("movra.io")
    assert _api.get_attribute("io") is _api.get_attribute("io")


def test_movra_class_and_match_result_come_from_the_wrapper_module():
    logic = importlib.import_module("movra.logic")
    from movra.types.match import MatchResult

    assert _api.get_attribute("Movra") is logic.Movra
    assert _api.get_attribute("MatchResult") is MatchResult is logic.MatchResult


@pytest.mark.parametrize("name", [n for n in _api.PUBLIC_NAMES if n != "Movra"])
def test_every_listed_module_is_handed_out_after_a_plain_import(run_python, name):
    result = run_python(
        f"""
        import sys
        import movra
        assert "movra.{name}" not in sys.modules
        assert movra.{name} is sys.modules["movra.{name}"]
        """
    )
    assert result.returncode == 0, result.stderr


def test_parse_module():
    assert _api.get_attribute("parse") is importlib.import_module("movra.parse")


def test_import_errors_propagate_and_are_retried(monkeypatch):
    monkeypatch.setitem(_api._LEGACY_TYPES, "Broken", ("movra._no_such_module", "Broken"))
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError):
            _api.get_attribute("Broken")


TYPES_HOMES = {
    "movra.data.interchange_types": [
        "DEFAULT_DICT_FIELDS",
        "DictField",
        "StringMode",
        "TranslationRow",
    ],
    "movra.data.structure": [
        "AdjacentContext",
        "BaseStructure",
        "CodePart",
        "Comment",
        "ConversionStats",
        "Data",
        "Meta",
        "Origin",
        "Plural",
        "PluralCategory",
        "StreamingStructure",
        "Tags",
        "TargetData",
        "TargetTags",
        "TextPart",
        "TranslationStatus",
    ],
    "movra.data.tag_types": ["TieData", "TieType"],
    "movra.data.targets": ["StreamingTargetSplit"],
    "movra.placeholders": [
        "CanonicalPlaceholderText",
        "PlaceholderOccurrence",
        "PlaceholderProjection",
        "PlaceholderRole",
        "PlaceholderSyntax",
        "PlaceholderValueType",
        "ReformedTarget",
    ],
    "movra.types.content": [
        "ConversionDiagnostic",
        "ConversionOutcome",
        "ConversionReport",
        "InlineCode",
        "InlineCodeKind",
        "InlineSemantic",
        "NativeCode",
        "Segment",
        "TagAttribute",
        "TagIntegrityError",
        "TagSyntax",
        "UnsupportedTagPolicy",
        "iter_rendered",
        "legacy_parts_match_text",
        "render_segment",
        "segment_from_legacy",
    ],
    "movra.types.match": ["MatchResult"],
}


def test_types_export_list_order():
    names = [n for names in TYPES_HOMES.values() for n in names]
    upper = sorted(n for n in names if n[0].isupper() and n != "DEFAULT_DICT_FIELDS")
    lower = sorted(n for n in names if n[0].islower())
    assert movra.types.__all__ == ["DEFAULT_DICT_FIELDS", *upper, *lower]
    assert len(movra.types.__all__) == 47


@pytest.mark.parametrize(
    ("home", "name"), [(home, name) for home, names in TYPES_HOMES.items() for name in names]
)
def test_types_names_are_the_home_objects(home, name):
    assert getattr(movra.types, name) is getattr(importlib.import_module(home), name)


def test_types_imports_its_home_modules_eagerly(run_python):
    result = run_python(
        f"""
        import sys
        import movra.types
        missing = [m for m in {list(TYPES_HOMES)!r} if m not in sys.modules]
        assert not missing, missing
        """
    )
    assert result.returncode == 0, result.stderr


def test_manifest_shape():
    assert isinstance(EXPECTED_COMPILED_MODULES, tuple)
    assert len(EXPECTED_COMPILED_MODULES) == 118
    assert list(EXPECTED_COMPILED_MODULES) == sorted(EXPECTED_COMPILED_MODULES)
    assert len(set(EXPECTED_COMPILED_MODULES)) == 118
    assert "movra" not in EXPECTED_COMPILED_MODULES
    assert "movra._movra_native" not in EXPECTED_COMPILED_MODULES
    assert "movra.db" not in EXPECTED_COMPILED_MODULES
    assert EXPECTED_COMPILED_MODULES[0] == "movra._accelerators"
    assert EXPECTED_COMPILED_MODULES[-1] == "movra_office_runtime.licenses"


# The Office worker's runtime package ships apart from this source tree.
SHIPPED_APART = ("movra_office_runtime", "movra_office_runtime.licenses")


def test_every_manifest_module_imports():
    missing = []
    for name in EXPECTED_COMPILED_MODULES:
        if name.startswith(SHIPPED_APART) and not _module_available(name):
            missing.append(name)
            continue
        importlib.import_module(name)
    assert missing in ([], list(SHIPPED_APART))


def test_root_import_does_no_io_and_starts_no_thread(run_python):
    result = run_python(
        """
        import sys, threading
        events = []
        def hook(event, args):
            if event in ("open", "socket.connect", "subprocess.Popen", "os.system"):
                events.append((event, str(args[0]) if args else ""))
        sys.addaudithook(hook)
        before = set(sys.modules)
        threads = threading.active_count()
        import movra
        added = set(sys.modules) - before
        assert added == {"movra"}, added
        for name in ("movra.compat", "movra.core.logger", "movra.data.structure",
                     "movra.data.tag_types", "movra.data.interchange_types", "movra.types",
                     "movra._api", "movra._compiled_manifest", "movra._accelerators"):
            __import__(name)
        assert threading.active_count() == threads
        stray = [e for e in events
                 if e[0] != "open" or not e[1].endswith((".py", ".pyc", ".so"))]
        assert not stray, stray
        """
    )
    assert result.returncode == 0, result.stderr


def test_missing_home_reads_as_a_missing_attribute(run_python):
    result = run_python(
        """
        import sys
        sys.modules["movra.data.targets"] = None  # the home module cannot be imported
        import movra.types
        assert not hasattr(movra.types, "StreamingTargetSplit")
        try:
            movra.types.StreamingTargetSplit
        except AttributeError as error:
            assert str(error).endswith("movra.data.targets is not available"), error
        else:
            raise AssertionError("no error")
        """
    )
    assert result.returncode == 0, result.stderr


def test_root_unknown_attribute():
    with pytest.raises(AttributeError):
        movra.no_such_name  # noqa: B018
    with pytest.raises(AttributeError):
        movra.types.no_such_name  # noqa: B018


def test_home_module_that_imports_the_namespace_first(run_python, tmp_path):
    (tmp_path / "targets.py").write_text(
        "from movra.types.content import Segment\nclass StreamingTargetSplit:\n    pass\n"
    )
    result = run_python(
        f"""
        import movra.data
        movra.data.__path__.insert(0, {str(tmp_path)!r})
        import movra.data.targets as targets
        import movra.types
        assert movra.types.StreamingTargetSplit is targets.StreamingTargetSplit
        """
    )
    assert result.returncode == 0, result.stderr


PUBLIC_NAMESPACES = [
    "movra.async_",
    "movra.async_.database",
    "movra.convert",
    "movra.database",
    "movra.export",
    "movra.export.async_",
    "movra.messages",
    "movra.office",
    "movra.parse",
    "movra.parse.async_",
    "movra.parse.write",
    "movra.parse.write.async_",
    "movra.parse.write.regen",
    "movra.placeholders",
    "movra.quick_parse",
    "movra.quick_parse.async_",
    "movra.stream",
    "movra.stream.async_",
    "movra.types",
    "movra.write",
]


@pytest.mark.parametrize("name", PUBLIC_NAMESPACES)
def test_a_namespace_lists_its_public_names_alone(name):
    namespace = importlib.import_module(name)
    listed = dir(namespace)
    assert listed == sorted(namespace.__all__)
    assert not {"os", "Any", "check_bool", "annotations"} & set(listed)
    assert not [n for n in listed if n.startswith("_")]
    for public in listed:
        getattr(namespace, public)
    # What the listing leaves out is still there.
    assert namespace.__name__ == name and namespace.__dict__["__all__"] is namespace.__all__


def test_private_bindings_stay_reachable():
    import movra.parse

    assert movra.parse._read is importlib.import_module("movra._read_checks")
    assert movra.parse.os is importlib.import_module("os")


def test_version_is_the_distribution_version(monkeypatch):
    pyproject = tomllib.loads((Path(__file__).parents[2] / "pyproject.toml").read_text())
    assert movra.__version__ == pyproject["project"]["version"]
    # An installed distribution's metadata is what counts.
    monkeypatch.setattr(importlib.metadata, "version", lambda name: {"movra": "9.8.7"}[name])
    assert movra.__version__ == "9.8.7"
