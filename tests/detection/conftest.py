import pytest

from tests.detection._archives import LIMIT, many_entries


@pytest.fixture(scope="session")
def archive_at_limit() -> bytes:
    return many_entries(LIMIT)


@pytest.fixture(scope="session")
def archive_past_limit() -> bytes:
    return many_entries(LIMIT + 1)
