"""Mapping of native error values to host exceptions."""

import errno
import os

import pytest


def _raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


def test_interchange_message_and_xml_errors(testkit):
    exc = _raised(
        testkit.raise_interchange, "message", "format_name must be 'tmx' or 'xliff', got \"x\""
    )
    assert type(exc) is ValueError
    assert exc.args == ("format_name must be 'tmx' or 'xliff', got \"x\"",)
    exc = _raised(testkit.raise_interchange, "xml", "mismatched end tag")
    assert type(exc) is ValueError
    assert exc.args == ("invalid XML: mismatched end tag",)


def test_interchange_io_error_is_plain_oserror(testkit):
    exc = _raised(testkit.raise_interchange, "io", errno.ENOENT)
    assert type(exc) is OSError
    assert exc.args == (f"{os.strerror(errno.ENOENT)} (os error 2)",)
    assert exc.errno is None
    assert exc.filename is None


@pytest.mark.parametrize(
    ("code", "cls"),
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EPERM, PermissionError),
        (errno.EACCES, PermissionError),
        (errno.ECONNREFUSED, ConnectionRefusedError),
        (errno.ECONNRESET, ConnectionResetError),
        (errno.ECONNABORTED, ConnectionAbortedError),
        (errno.EPIPE, BrokenPipeError),
        (errno.EEXIST, FileExistsError),
        (errno.EAGAIN, BlockingIOError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ETIMEDOUT, TimeoutError),
        (errno.EINTR, InterruptedError),
        (errno.ENOSPC, OSError),
        (errno.EIO, OSError),
        # numbers the host would map to subclasses of its own stay plain OSError
        (errno.ESRCH, OSError),
        (errno.ECHILD, OSError),
        (errno.EINPROGRESS, OSError),
        (errno.EALREADY, OSError),
        (errno.ESHUTDOWN, OSError),
    ],
)
def test_io_error_class_by_errno(testkit, code, cls):
    exc = _raised(testkit.raise_io, code, filename="/tmp/f.mvr")
    assert type(exc) is cls
    assert exc.args == (code, os.strerror(code))  # the host keeps the name apart
    assert exc.errno == code
    assert exc.strerror == os.strerror(code)
    assert exc.filename == "/tmp/f.mvr"
    # The number once, in the host's own "[Errno N]".
    assert str(exc) == f"[Errno {code}] {os.strerror(code)}: '/tmp/f.mvr'"


@pytest.mark.parametrize(
    ("code", "cls"), [(errno.EACCES, PermissionError), (errno.ESRCH, OSError), (errno.EIO, OSError)]
)
def test_io_error_without_file_name(testkit, code, cls):
    exc = _raised(testkit.raise_io, code)
    assert type(exc) is cls
    assert exc.filename is None
    assert exc.args == (code, os.strerror(code), None)
    assert str(exc) == f"[Errno {code}] {os.strerror(code)}"


def test_enomem_becomes_memory_error_with_the_description(testkit):
    exc = _raised(testkit.raise_io, errno.ENOMEM, filename="x")
    assert type(exc) is MemoryError
    assert exc.args == (f"{os.strerror(errno.ENOMEM)} (os error {errno.ENOMEM})",)


@pytest.mark.parametrize(
    ("kind", "text", "cls"),
    [
        ("not_found", "unit ID is not registered", FileNotFoundError),
        ("permission_denied", "denied", PermissionError),
        ("already_exists", "exists", FileExistsError),
        ("unexpected_eof", "failed to fill whole buffer", OSError),
        ("invalid_data", "unit ID suffix counter overflow", OSError),
        ("other", "unit ID registry is unavailable after an I/O failure", OSError),
    ],
)
def test_described_io_errors(testkit, kind, text, cls):
    exc = _raised(testkit.raise_io, kind, text, filename="ignored")
    assert type(exc) is cls
    assert exc.args == (text,)
    assert exc.filename is None


def test_native_format_io_error_carries_the_path(testkit):
    exc = _raised(testkit.raise_io, errno.ENOENT, filename="/no/such.mvr", via="format")
    assert type(exc) is FileNotFoundError
    assert exc.errno == 2
    assert exc.strerror == os.strerror(errno.ENOENT)
    assert exc.filename == "/no/such.mvr"
    exc = _raised(testkit.raise_io, errno.EISDIR, via="format")
    assert type(exc) is IsADirectoryError
    assert exc.filename is None


@pytest.mark.parametrize(
    ("kind", "code"),
    [(0, "MVR001"), (1, "MVR002"), (4, "MVR005"), (9, "MVR010"), (16, "MVR017")],
)
def test_format_error_codes(testkit, kind, code):
    assert testkit.format_code(kind) == code


def test_format_parse_errors(testkit):
    exc = _raised(testkit.raise_format, 4, 1, 1, 'expected magic line "@movra 1"')
    assert type(exc) is ValueError
    assert exc.args == ('MVR005 at line 1, column 1: expected magic line "@movra 1"',)
    exc = _raised(testkit.raise_format, 3, 7, 5, "expected 2 spaces of indentation, found 4")
    assert exc.args == ("MVR004 at line 7, column 5: expected 2 spaces of indentation, found 4",)
    # a read failure while parsing is an OSError with the same form
    exc = _raised(testkit.raise_format, 0, 3, 1, "Input/output error (os error 5)")
    assert type(exc) is OSError
    assert exc.args == ("MVR001 at line 3, column 1: Input/output error (os error 5)",)
    assert exc.errno is None


def test_writer_errors(testkit):
    exc = _raised(testkit.raise_writer_message, 'duplicate unit id "a"')
    assert type(exc) is ValueError
    assert exc.args == ('duplicate unit id "a"',)
    exc = _raised(testkit.raise_io, errno.ENOSPC, filename="ignored", via="writer")
    assert type(exc) is OSError
    assert exc.errno == errno.ENOSPC
    assert exc.filename is None
    assert str(exc) == f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param("tmx2", '"tmx2"', id="plain"),
        pytest.param('a"b\\c', '"a\\"b\\\\c"', id="quote-backslash"),
        pytest.param("\t\r\n\0", '"\\t\\r\\n\\0"', id="named-controls"),
        pytest.param("\x01\x7f\x9f", '"\\u{1}\\u{7f}\\u{9f}"', id="other-controls"),
        pytest.param("déjà 😀", '"déjà 😀"', id="non-ascii-unchanged"),
        pytest.param(
            "tmx\u00a0\u200b\u2028\ufeff\U000e0001\ud7ff\ue000",
            '"tmx\\u{a0}\\u{200b}\\u{2028}\\u{feff}\\u{e0001}\\u{d7ff}\\u{e000}"',
            id="non-printable-beyond-controls",
        ),
        pytest.param("a b\u3000c", '"a b\\u{3000}c"', id="only-the-plain-space-is-printable"),
        pytest.param("", '""', id="empty"),
    ],
)
def test_debug_quoted(testkit, text, expected):
    assert testkit.debug_quoted(text) == expected


def test_debug_quoted_escapes_what_the_host_cannot_print(testkit):
    # One sample from each side of every boundary of the host's own judgement.
    samples = []
    for cp in range(0x80, 0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        if chr(cp).isprintable() != chr(cp - 1).isprintable():
            samples += [cp - 1, cp]
    for cp in samples:
        if 0xD800 <= cp <= 0xDFFF:
            continue
        quoted = testkit.debug_quoted(chr(cp))
        escaped = quoted == f'"\\u{{{cp:x}}}"'
        assert escaped == (not chr(cp).isprintable()), hex(cp)
