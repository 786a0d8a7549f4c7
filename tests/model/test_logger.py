import pytest


def test_package_logger_is_configured_once_on_stderr(run_python):
    result = run_python(
        """
        import logging, sys
        from movra.core.logger import logger, setup_logger
        assert setup_logger() is logger
        assert logger.name == "movra"
        assert len(logger.handlers) == 1
        handler = logger.handlers[0]
        assert type(handler) is logging.StreamHandler and handler.stream is sys.stderr
        assert logger.level == logging.INFO and logger.propagate is False
        logger.info("hello %s", "world")
        logger.debug("hidden")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1
    assert lines[0].endswith(" - movra - INFO - hello world")
    stamp = lines[0].split(" - ")[0]
    assert len(stamp) == 20 and stamp[10] == "T" and stamp.endswith("Z")


def test_time_stamps_are_utc(run_python):
    result = run_python(
        """
        import os, time
        os.environ["TZ"] = "Asia/Tokyo"
        time.tzset()
        import logging
        from movra.core.logger import logger
        record = logger.makeRecord("movra", logging.INFO, "f", 1, "m", (), None)
        record.created = 0.0
        print(logger.handlers[0].format(record))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1970-01-01T00:00:00Z - movra - INFO - m"


def test_host_configuration_is_left_alone(run_python):
    result = run_python(
        """
        import logging
        logging.basicConfig(level=logging.WARNING)
        from movra.core.logger import logger
        assert logger.handlers == []
        assert logger.level == logging.NOTSET
        assert logger.propagate is True
        logger.warning("to host")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert "to host" in result.stderr


def test_other_name_is_configured_and_movra_untouched(run_python):
    result = run_python(
        """
        import logging
        from movra.core.logger import logger, setup_logger
        other = setup_logger("movra-other")
        assert other.name == "movra-other" and len(other.handlers) == 1
        assert other.propagate is False and other.level == logging.INFO
        assert len(logger.handlers) == 1
        """
    )
    assert result.returncode == 0, result.stderr


def test_name_must_be_text():
    from movra.core.logger import setup_logger

    with pytest.raises(TypeError):
        setup_logger(b"movra")
