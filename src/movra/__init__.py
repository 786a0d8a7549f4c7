"""Localization files: read, write, convert, regenerate, and a translation memory."""
