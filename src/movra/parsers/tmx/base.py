"""Languages, locales and header metadata of one TMX file."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.core.logger import logger
from movra.parsers.tmx.header import TmxHeaderParser
from movra.parsers.tmx.xml_utils import (
    clear_element,
    element_children,
    iterparse_safe,
    local_name,
    syntax_error,
)

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = ["TmxParser"]

_XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

_EMPTY_LANGUAGE = "Cannot parse empty language string"
_SOURCE_MISMATCH = "Provided source '{given}' mismatches header '{header}'"
_TARGET_MISMATCH = "Provided target '{given}' mismatches header '{header}'"


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, got {type(value).__name__}")


def _check_optional_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be str or None, got {type(value).__name__}")


class TmxParser:
    """Settles the source and target languages of a TMX file.

    Codes given to the constructor win; then the header's ``srclang`` and
    ``tgtlang``; then the languages of the first units, unit by unit.
    """

    def __init__(
        self,
        tmx_file_path: str,
        source_language: str | None = None,
        target_language: str | None = None,
        domain: str | None = None,
        parse_header: bool = True,
    ) -> None:
        _check_text("tmx_file_path", tmx_file_path)
        _check_optional_text("source_language", source_language)
        _check_optional_text("target_language", target_language)
        _check_optional_text("domain", domain)
        if parse_header.__class__ is not bool:
            raise TypeError(f"parse_header must be bool, got {type(parse_header).__name__}")
        self.filepath = tmx_file_path
        self.domain = domain or ""
        self.native_source = source_language or ""
        self.native_target = target_language or ""
        # An empty target asks for nothing: it selects no target tuv.
        self._requested_target_language = bool(target_language)
        self.source_language: str | None = None
        self.source_locale: str | None = None
        self.target_language: str | None = None
        self.target_locale: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, Any] = {}
        self.header_parser = TmxHeaderParser()
        self._parse_header = parse_header
        self._header_initialized = not parse_header
        if not parse_header:
            self._validate_and_set_languages()
        self.native_source_base = self._base_lang(self.native_source)
        self.native_target_base = self._base_lang(self.native_target)
        self._lang_base_cache: dict[str, str] = {}
        self._locale_cache: dict[str, str] = {}

    def _initialize_from_file(self) -> None:
        if self._header_initialized:
            return
        events = iterparse_safe(self.filepath, events=("end",), tag=("{*}header", "{*}tu"))
        try:
            for _event, element in events:
                if local_name(element.tag) == "header":
                    self.initialize_from_header_element(element)
                else:
                    self.initialize_from_tu_element(element)
                clear_element(element)
                if self.native_source and self.native_target:
                    break
        except etree.XMLSyntaxError as error:
            found = syntax_error(error, self.filepath)
            raise found from found.__cause__

    def initialize_from_header_element(self, element: _Element) -> None:
        if self._header_initialized:
            return
        header = self.header_parser.parse(element)
        self.export_origin = header.origin
        self.export_timestamp = header.timestamp
        self.extensions.update(header.extensions)
        if self.native_source:
            if header.srclang and not self._compare_base_lang(self.native_source, header.srclang):
                logger.warning(
                    _SOURCE_MISMATCH.format(given=self.native_source, header=header.srclang)
                )
        else:
            self.native_source = header.srclang
        if self.native_target:
            if header.tgtlang and not self._compare_base_lang(self.native_target, header.tgtlang):
                logger.warning(
                    _TARGET_MISMATCH.format(given=self.native_target, header=header.tgtlang)
                )
        else:
            self.native_target = header.tgtlang
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def initialize_from_tu_element(self, element: _Element) -> None:
        if self._header_initialized:
            return
        self._initialize_missing_languages_from_tu(element)
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def _finalize_header_initialization(self) -> None:
        self._header_initialized = True
        self._validate_and_set_languages()
        self.native_source_base = self._base_lang(self.native_source)
        self.native_target_base = self._base_lang(self.native_target)
        self._lang_base_cache.clear()
        self._locale_cache.clear()

    def _compare_base_lang(self, lang1: str, lang2: str) -> bool:
        if not lang1 or not lang2:
            _check_text("lang1", lang1)
            _check_text("lang2", lang2)
            return False
        return self._base_lang(lang1) == self._base_lang(lang2)

    def _base_lang(self, lang: str) -> str:
        _check_text("lang", lang)
        if not lang:
            return ""
        return lang.replace("_", "-").partition("-")[0].lower()

    def _cached_base_lang(self, lang: str) -> str:
        cache = self._lang_base_cache
        base = cache.get(lang)
        if base is None:
            base = cache[lang] = self._base_lang(lang)
        return base

    def _initialize_missing_languages_from_tu(self, element: _Element) -> None:
        langs = [lang for lang in map(self._get_xml_lang, element_children(element, "tuv")) if lang]
        if not self.native_source and langs:
            self.native_source = langs[0]
        if self.native_target:
            return
        self.native_target = next(
            (lang for lang in langs if not self._compare_base_lang(lang, self.native_source)),
            "",
        )

    def _validate_and_set_languages(self) -> None:
        if self.native_source:
            self.source_language, self.source_locale = self._parse_locale_string(self.native_source)
        if not self.native_target:
            return
        language, locale = self._parse_locale_string(self.native_target)
        self.target_language = language
        self.target_locale = locale
        self.target_locales = (locale,)
        self.target_languages = (language,)

    def _parse_locale_string(self, lang_string: str) -> tuple[str, str]:
        _check_text("lang_string", lang_string)
        if not lang_string:
            raise ValueError(_EMPTY_LANGUAGE)
        pieces = lang_string.replace("_", "-").split("-")
        language = pieces[0].lower()
        canonical = [language]
        canonical.extend(self._canonicalize_subtag(piece) for piece in pieces[1:])
        return language, "-".join(canonical)

    def _canonical_locale(self, lang_string: str) -> str:
        cache = self._locale_cache
        locale = cache.get(lang_string)
        if locale is None:
            locale = cache[lang_string] = self._parse_locale_string(lang_string)[1]
        return locale

    def _canonicalize_subtag(self, subtag: str) -> str:
        _check_text("subtag", subtag)
        if subtag.isalpha():
            if len(subtag) == 2:
                return subtag.upper()
            if len(subtag) == 4:
                return subtag.capitalize()
        return subtag

    def _get_xml_lang(self, element: _Element) -> str:
        return element.get(_XML_LANG) or element.get("lang") or ""


__getattr__ = deferred_imports(__name__, {"XMLSyntaxError": ("lxml.etree", "XMLSyntaxError")})
