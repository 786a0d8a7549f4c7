"""Where the public sample files lie: the shared folder beside the checkout, if there is one."""

from __future__ import annotations

from pathlib import Path

_BESIDE = Path(__file__).resolve().parents[2] / "shared" / "data" / "public-samples"
_FIXED = Path("/work/shared/data/public-samples")

PUBLIC_SAMPLES = _BESIDE if _BESIDE.is_dir() else _FIXED
