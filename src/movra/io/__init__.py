"""Native JSON document I/O, atomic output and per-locale file names."""

from movra.io.json import load_movra_json, load_movra_json_bytes

__all__ = ["load_movra_json", "load_movra_json_bytes"]
