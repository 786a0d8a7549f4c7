"""Localization files: read, write, convert, regenerate, and a translation memory."""


def __getattr__(name: str) -> object:
    from movra._api import get_attribute

    return get_attribute(name)


def __dir__() -> list[str]:
    from movra._api import public_dir

    return public_dir()
