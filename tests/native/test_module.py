import pytest

from movra import _movra_native


def test_backend_version():
    assert _movra_native.backend_version() == "0.5.3"
    with pytest.raises(TypeError):
        _movra_native.backend_version(1)
