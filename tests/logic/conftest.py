from tests.model.conftest import run_python  # noqa: F401
