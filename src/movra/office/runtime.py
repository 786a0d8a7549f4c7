"""The Office worker runtime: protocol version, metadata, executable and its digest.

The runtime package ``movra_office_runtime`` is optional. Nothing here is
cached: the environment, the package and its "runtime.json" are read again on
every call, so a changed setting takes effect at the next request.
"""

from __future__ import annotations

import importlib
import json
import os
from pathlib import Path
from typing import Any

from movra.compat import deferred_imports
from movra.office.errors import OfficeProtocolVersionError, OfficeRuntimeUnavailable
from movra.office.models import OfficeRuntimeInfo

__all__ = [
    "PROTOCOL_MAJOR",
    "PROTOCOL_MINOR",
    "PYTHON_FALLBACK_RUNTIME",
    "executable_path",
    "load_runtime_info",
    "validate_executable_digest",
]

PROTOCOL_MAJOR = 1
PROTOCOL_MINOR = 0

PYTHON_FALLBACK_RUNTIME = OfficeRuntimeInfo(
    worker_version="python-fallback",
    protocol_major=PROTOCOL_MAJOR,
    protocol_minor=PROTOCOL_MINOR,
)

_RUNTIME_PACKAGE = "movra_office_runtime"
_METADATA_FILE = "runtime.json"
_ENVIRONMENT_OVERRIDE = "MOVRA_OFFICE_WORKER"
_DIGEST_READ_BYTES = 1024 * 1024
_INSTALL_HINT = "Install movra-python[office] to use the external Office worker runtime."


def _executable_name() -> str:
    return "movra-office.exe" if os.name == "nt" else "movra-office"


def _import_runtime() -> Any:
    """The runtime package, or None when it is not installed."""
    try:
        return importlib.import_module(_RUNTIME_PACKAGE)
    except ModuleNotFoundError:
        return None


def _load_runtime_json(package: str) -> dict[str, Any]:
    import importlib.resources

    try:
        text = importlib.resources.files(package).joinpath(_METADATA_FILE).read_text("utf-8")
        metadata = json.loads(text)
    except FileNotFoundError:
        raise OfficeRuntimeUnavailable("Office runtime metadata is missing") from None
    if not isinstance(metadata, dict):
        raise OfficeRuntimeUnavailable("Office runtime metadata must be a JSON object")
    return {str(key): value for key, value in metadata.items()}


def _metadata_text(metadata: dict[str, Any], key: str) -> str:
    value = metadata.get(key, "")
    return value if isinstance(value, str) else str(value)


def _metadata_int(metadata: dict[str, Any], key: str) -> int:
    value = metadata.get(key, 0)
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        return int(value)
    return 0


def load_runtime_info() -> OfficeRuntimeInfo:
    """The installed worker runtime's metadata, or the fallback record without one."""
    package = _import_runtime()
    if package is None:
        return PYTHON_FALLBACK_RUNTIME
    metadata = _load_runtime_json(_RUNTIME_PACKAGE)
    info = OfficeRuntimeInfo(
        worker_version=_metadata_text(metadata, "worker_version"),
        protocol_major=_metadata_int(metadata, "protocol_major"),
        protocol_minor=_metadata_int(metadata, "protocol_minor"),
        rid=_metadata_text(metadata, "rid"),
        build_commit=_metadata_text(metadata, "build_commit"),
        openxml_sdk_version=_metadata_text(metadata, "openxml_sdk_version"),
        sha256=_metadata_text(metadata, "sha256"),
    )
    if info.protocol_major != PROTOCOL_MAJOR:
        raise OfficeProtocolVersionError(
            f"Office runtime protocol {info.protocol_major}.{info.protocol_minor}"
            f" is incompatible with client protocol {PROTOCOL_MAJOR}.{PROTOCOL_MINOR}"
        )
    return info


def executable_path() -> Path:
    """The worker executable: ``MOVRA_OFFICE_WORKER`` when set, else the packaged one."""
    override = os.environ.get(_ENVIRONMENT_OVERRIDE, "")
    if override:
        path = Path(override)
        if not path.exists():
            raise OfficeRuntimeUnavailable(f"Office worker executable not found: {override}")
        return path
    package = _import_runtime()
    if package is None:
        raise OfficeRuntimeUnavailable(_INSTALL_HINT)
    provided = getattr(package, "executable_path", None)
    if callable(provided):
        return Path(provided())
    import importlib.resources

    with importlib.resources.as_file(
        importlib.resources.files(_RUNTIME_PACKAGE).joinpath("bin", _executable_name())
    ) as located:
        path = Path(located)
    if not path.exists():
        raise OfficeRuntimeUnavailable(f"Office worker executable not found: {path}")
    return path


def validate_executable_digest(path: str | os.PathLike[str], expected_sha256: str) -> None:
    """Refuse the executable at ``path`` unless its SHA-256 is ``expected_sha256``.

    An empty expected digest means none is recorded, and nothing is read.
    """
    if not expected_sha256:
        return
    import hashlib

    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(_DIGEST_READ_BYTES):
            digest.update(chunk)
    if digest.hexdigest().lower() != expected_sha256.lower():
        raise OfficeRuntimeUnavailable("Office worker executable digest mismatch")


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"hashlib": ("hashlib", None)})
