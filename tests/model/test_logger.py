import pytest


@pytest.mark.parametrize("configure_first", [True, False], ids=["before-import", "after-import"])
def test_records_reach_the_application_in_either_order(run_python, configure_first):
    # The usual order is ``import movra`` at the top, logging configured in main().
    configure = "logging.basicConfig(stream=sys.stdout, level=logging.INFO, format='%(name)s:%(message)s')"
    result = run_python(
        f"""
        import logging, sys
        {configure if configure_first else ""}
        import movra
        from movra.core.logger import logger
        {"" if configure_first else configure}
        assert logger.name == "movra" and logger.level == logging.INFO
        assert logger.propagate is True
        logger.info("hello %s", "world")
        logger.debug("hidden")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["movra:hello world"]
    assert result.stderr == ""


def test_nothing_is_printed_unless_the_application_configures_logging(run_python):
    result = run_python(
        """
        from movra.core.logger import logger
        logger.info("info")
        logger.warning("warning")
        logger.error("error")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_setup_logger_opts_in_to_one_stderr_handler(run_python):
    result = run_python(
        """
        import logging, sys
        from movra.core.logger import logger, setup_logger
        assert setup_logger() is logger
        assert setup_logger() is logger
        own = [h for h in logger.handlers if not isinstance(h, logging.NullHandler)]
        assert len(own) == 1
        assert type(own[0]) is logging.StreamHandler and own[0].stream is sys.stderr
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
        from movra.core.logger import logger, setup_logger
        setup_logger()
        record = logger.makeRecord("movra", logging.INFO, "f", 1, "m", (), None)
        record.created = 0.0
        handler = next(h for h in logger.handlers if not isinstance(h, logging.NullHandler))
        print(handler.format(record))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1970-01-01T00:00:00Z - movra - INFO - m"


def test_setup_logger_leaves_a_handled_logger_alone(run_python):
    result = run_python(
        """
        import logging
        logging.basicConfig(level=logging.WARNING)
        from movra.core.logger import logger, setup_logger
        assert setup_logger() is logger
        assert all(isinstance(h, logging.NullHandler) for h in logger.handlers)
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
        assert all(isinstance(h, logging.NullHandler) for h in logger.handlers)
        assert logger.propagate is True
        """
    )
    assert result.returncode == 0, result.stderr


def test_name_must_be_text():
    from movra.core.logger import setup_logger

    with pytest.raises(TypeError):
        setup_logger(b"movra")
