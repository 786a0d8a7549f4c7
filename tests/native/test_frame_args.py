"""Argument conventions, borrow flag and internal failures of the binding layer."""

import pathlib
import threading
import time

import pytest


class StrSub(str):
    pass


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        pytest.param(("p", "tmx"), {}, ("p", "tmx", None, None, "full"), id="positional"),
        pytest.param(
            (), {"path": "p", "format_name": "tmx"}, ("p", "tmx", None, None, "full"), id="keywords"
        ),
        pytest.param(
            ("p", "xliff"),
            {"mode": "text", "source_language": "en"},
            ("p", "xliff", "en", None, "text"),
            id="keywords-after-positional",
        ),
        pytest.param(
            ("p", "tmx", None, None),
            {},
            ("p", "tmx", None, None, "full"),
            id="none-for-none-defaults",
        ),
        pytest.param((StrSub("p"), "tmx"), {}, ("p", "tmx", None, None, "full"), id="str-subclass"),
        pytest.param(
            ("é", "tmx", "de", "fr", "text_status"),
            {},
            ("é", "tmx", "de", "fr", "text_status"),
            id="all-positional",
        ),
    ],
)
def test_argument_matching(testkit, args, kwargs, expected):
    assert testkit.reader_args(*args, **kwargs) == expected


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        pytest.param(
            ("p",),
            {},
            r"^Reader\(\) missing 1 required positional argument: 'format_name'$",
            id="missing-one",
        ),
        pytest.param(
            (),
            {},
            r"^Reader\(\) missing 2 required positional arguments: 'path' and 'format_name'$",
            id="missing-two",
        ),
        pytest.param(
            ("p", "tmx", None, None, "full", 1),
            {},
            r"^Reader\(\) takes from 2 to 5 positional arguments but 6 were given$",
            id="too-many",
        ),
        pytest.param(
            ("p", "tmx"),
            {"bogus": 1},
            r"^Reader\(\) got an unexpected keyword argument 'bogus'$",
            id="unknown-keyword",
        ),
        pytest.param(
            ("p", "tmx"),
            {"path": "q"},
            r"^Reader\(\) got multiple values for argument 'path'$",
            id="both-ways",
        ),
    ],
)
def test_argument_matching_errors(testkit, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        testkit.reader_args(*args, **kwargs)


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        pytest.param(
            (1, 2, 3, 4),
            {},
            r"^Registry\(\) takes from 0 to 3 positional arguments but 4 were given$",
            id="too-many",
        ),
        pytest.param(
            (),
            {"bogus": 1},
            r"^Registry\(\) got an unexpected keyword argument 'bogus'$",
            id="unknown-keyword",
        ),
        pytest.param(
            (1,),
            {"entry_budget": 2},
            r"^Registry\(\) got multiple values for argument 'entry_budget'$",
            id="both-ways",
        ),
    ],
)
def test_constructor_argument_matching_errors(testkit, args, kwargs, message):
    # constructors take their arguments as a tuple and a dict
    with pytest.raises(TypeError, match=message):
        testkit.Registry(*args, **kwargs)


def test_constructor_arguments_by_keyword(testkit):
    reg = testkit.Registry(byte_budget=4, entry_budget=100)
    assert reg.register("abcd", 2) == (True, 2)
    assert reg.register("e", 2) == (True, 2)  # past the byte budget: spills
    assert reg.spilled


def test_matching_comes_before_conversion(testkit):
    # the bad path would fail conversion, but the unknown keyword is reported
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        testkit.reader_args(b"p", "tmx", bogus=1)


@pytest.mark.parametrize(
    ("args", "exc", "message", "param"),
    [
        pytest.param(
            (pathlib.Path("p"), "tmx"),
            TypeError,
            "'PosixPath' object is not an instance of 'str'",
            "path",
            id="path-like",
        ),
        pytest.param(
            (b"p", "tmx"),
            TypeError,
            "'bytes' object is not an instance of 'str'",
            "path",
            id="bytes",
        ),
        pytest.param(
            ("p", None),
            TypeError,
            "'None' is not an instance of 'str'",
            "format_name",
            id="none-for-required",
        ),
        pytest.param(
            ("p", "tmx", 3),
            TypeError,
            "'int' object is not an instance of 'str'",
            "source_language",
            id="int-for-optional",
        ),
        pytest.param(
            ("p", "tmx", None, None, None),
            TypeError,
            "'None' is not an instance of 'str'",
            "mode",
            id="none-for-text-default",
        ),
        pytest.param(("\ud800", "tmx"), UnicodeEncodeError, None, "path", id="lone-surrogate"),
    ],
)
def test_text_conversion_errors(testkit, args, exc, message, param):
    with pytest.raises(exc) as info:
        testkit.reader_args(*args)
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param(0, 0, id="zero"),
        pytest.param(True, 1, id="bool-is-int"),
        pytest.param(Index(), 7, id="index-protocol"),
        pytest.param(2**64 - 1, 2**64 - 1, id="u64-max"),
    ],
)
def test_integer_conversion(testkit, value, expected):
    assert testkit.batch_arg(value) == expected
    assert testkit.batch_arg() == 256


@pytest.mark.parametrize(
    ("value", "exc"),
    [
        pytest.param(-1, OverflowError, id="negative"),
        pytest.param(2**64, OverflowError, id="too-large"),
        pytest.param("10", TypeError, id="string"),
        pytest.param(1.5, TypeError, id="float"),
        pytest.param(None, TypeError, id="none"),
    ],
)
def test_integer_conversion_errors(testkit, value, exc):
    with pytest.raises(exc) as info:
        testkit.batch_arg(batch_size=value)
    assert info.value.__notes__ == ["while processing 'batch_size'"]


def test_bool_and_text_list_conversion(testkit):
    assert testkit.option_args() == (False, None)
    assert testkit.option_args(True, ("a", "b")) == (True, ["a", "b"])
    assert testkit.option_args(syntaxes=["x"]) == (False, ["x"])
    with pytest.raises(TypeError, match="'int' object is not an instance of 'bool'"):
        testkit.option_args(1)
    with pytest.raises(TypeError, match="str") as info:
        testkit.option_args(syntaxes="abc")
    assert info.value.__notes__ == ["while processing 'syntaxes'"]
    with pytest.raises(TypeError) as info:
        testkit.option_args(syntaxes={"a"})
    assert str(info.value) == "'set' object is not an instance of 'Sequence'"
    with pytest.raises(TypeError) as info:
        testkit.option_args(syntaxes=["a", 1])
    assert str(info.value) == "'int' object is not an instance of 'str'"


def test_internal_failure_is_not_an_ordinary_exception(testkit):
    assert testkit.InternalFailure.__bases__ == (BaseException,)
    assert testkit.InternalFailure.__module__ == "movra._movra_native"
    with pytest.raises(testkit.InternalFailure, match="broken invariant"):
        testkit.raise_internal()


# ---- borrow flag ----


def _in_thread(fn):
    box = {}

    def run():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test
            box["error"] = exc

    t = threading.Thread(target=run)
    t.start()
    return t, box


def test_borrow_conflicts_from_another_thread(testkit):
    probe = testkit.Probe()
    started = time.monotonic()
    t, box = _in_thread(lambda: probe.hold(0.5))
    deadline = time.monotonic() + 5
    # wait until the other thread is inside hold() with the lock released
    while time.monotonic() < deadline:
        try:
            probe.closed  # noqa: B018
        except RuntimeError:
            break
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.close()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.closed  # noqa: B018
    # arguments are matched before the borrow and converted after it
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        probe.hold(bogus=1)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.hold("not a number")
    t.join()
    assert "error" not in box
    assert time.monotonic() - started >= 0.5
    assert probe.calls == 1  # the first call finished undisturbed
    assert probe.closed is False
    assert probe.close() is None


def test_re_entrant_calls_see_the_borrow(testkit):
    probe = testkit.Probe()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        probe.call_back(probe.close)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.call_back(lambda: probe.closed)
    # released after an error too
    assert probe.close() is None
    assert probe.closed is False


def test_shared_borrows_do_not_conflict(testkit):
    probe = testkit.Probe()
    results = []
    threads = [
        threading.Thread(target=lambda: results.append([probe.closed for _ in range(200)]))
        for _ in range(4)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[False] * 200] * 4
    assert probe.close() is None
