"""What importing the read, stream and convert namespaces loads, in a fresh interpreter."""

from __future__ import annotations


def test_importing_the_namespaces_loads_no_worker_module(run_python):
    result = run_python(
        """
        import sys, threading
        threads = threading.active_count()
        import movra
        def heavy(*more):
            return sorted(
                name for name in sys.modules
                if name.startswith((
                    "movra.importers", "movra.exporters", "movra.logic", "movra.office",
                    "movra.data.dict_projection", "movra.format_detection",
                    "movra.export_projection", *more,
                ))
                or name == "movra._movra_native"
            )
        movra.parse, movra.stream, movra.convert
        assert heavy("movra.database", "movra.db") == [], heavy("movra.database", "movra.db")
        # The asynchronous namespace binds the translation memory's objects.
        movra.async_
        import movra.quick_parse.async_, movra.stream.async_, movra.parse.async_
        assert heavy() == [], heavy()
        assert threading.active_count() == threads
        assert movra.parse.PoImportMode.AUTO == "auto"
        assert movra.async_.database.connect is sys.modules["movra.database"].connect
        """
    )
    assert result.returncode == 0, result.stderr


def test_a_never_awaited_coroutine_loads_nothing(run_python, tmp_path):
    result = run_python(
        f"""
        import os, sys
        import movra.async_ as a
        before = set(sys.modules)
        out = {str(tmp_path)!r}
        for coroutine in (
            a.stream.write_jsonl(os.path.join(out, "missing.tmx"), out),
            a.parse.to_dict(os.path.join(out, "missing.tmx")),
            a.convert.tmx_to_json(os.path.join(out, "missing.tmx"), out),
            a.convert.tmx_to_xliff("missing.tmx", os.path.join(out, "x.xlf")),
            a.convert.xliff_from_json("missing.json", os.path.join(out, "x.xlf")),
        ):
            coroutine.close()
        assert set(sys.modules) == before, sorted(set(sys.modules) - before)
        assert os.listdir(out) == []
        """
    )
    assert result.returncode == 0, result.stderr
