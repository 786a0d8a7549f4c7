"""Flat row views of documents and of input files.

A row is a dict of column name to text, one per unit and target that passes the
target-language filter (plus one for a unit without any target when no target
language is asked for). The columns are the caller's `DictField` members, in the
caller's order; source and target hold the stored plain texts, or in the raw
string mode the texts with their inline codes written back as the input
format's markup.
"""

from __future__ import annotations

import os
from collections.abc import Generator, Iterable, Iterator, Mapping
from typing import Any, Protocol, TypedDict

from movra.data.interchange_types import DictField, StringMode, TranslationRow
from movra.data.structure import (
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData
from movra.types.content import TagIntegrityError, legacy_parts_match_text

__all__ = [
    "iter_file_rows",
    "iter_structure_rows",
    "normalize_fields",
    "normalize_string_mode",
]

_DUPLICATE_FIELD = "duplicate dictionary field: {value}"
_UNSUPPORTED_FORMAT = "Unsupported input format for dictionary projection: {value}"
_STALE_PARTS = "raw strings require current inline-code parts"
_DANGLING_CODE = "raw string contains dangling inline code {ref!r}"
_UNSUPPORTED_PART = "raw strings contain an unsupported segment part"
_NO_TAG_NAME = "inline code {id!r} has no native tag name"
_ARG_TYPE = "{name} must be {expected}, not {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, not {got}"

_NAMESPACE_BLOCK = "movra:xml-namespaces\n"
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"
_PLACEHOLDER_ATTRIBUTE_PREFIX = "movra.placeholder."

_TMX_CONTAINERS = frozenset({"hi", "sub"})
_TMX_INLINE_CODES = frozenset({"bpt", "ept", "it", "ph", "ut"})
_XLIFF_CONTAINERS = frozenset({"g", "mrk", "pc", "sub"})
_GENERIC_CONTAINERS = frozenset({"g", "hi", "mrk", "pc", "sub"})
_XLIFF_INLINE_CODES = frozenset(
    {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"}
)


class _Closable(Protocol):
    def close(self) -> None: ...


class _ProjectionOptions(TypedDict):
    runtime_placeholders: bool
    inline_placeholders: bool
    placeholder_syntaxes: Any


def _type_name(value: object) -> str:
    return type(value).__name__


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _arg_error(name, "str", value)


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _arg_error(name, "bool", value)


# ---------------------------------------------------------------------------
# Options


def normalize_fields(fields: Iterable[DictField | str]) -> tuple[DictField, ...]:
    """The row fields as a tuple of `DictField` members, each once, in the caller's order."""
    try:
        iterator = iter(fields)
    except TypeError:
        raise _arg_error("fields", "an iterable of DictField or str", fields) from None
    taken: list[DictField] = []
    for item in iterator:
        if item.__class__ is DictField:
            member = item
        elif isinstance(item, str):
            # By value, also for a member of another string enumeration.
            member = DictField(str.__str__(item))
        else:
            raise _arg_error("field", "a DictField or str", item)
        if member in taken:
            raise ValueError(_DUPLICATE_FIELD.format(value=member.value))
        taken.append(member)  # type: ignore[arg-type]
    return tuple(taken)


def normalize_string_mode(strings: StringMode | str) -> StringMode:
    """The string mode as a `StringMode` member."""
    if strings.__class__ is StringMode:
        return strings  # type: ignore[return-value]
    if isinstance(strings, str):
        return StringMode(str.__str__(strings))
    raise _arg_error("strings", "a StringMode or str", strings)


# ---------------------------------------------------------------------------
# Locales


def _normalize_locale(locale: str) -> str:
    return locale.replace("_", "-").lower()


def _base_language(locale: str) -> str:
    return _normalize_locale(locale).partition("-")[0]


def _matches_language(locale: str, requested: str) -> bool:
    """True when ``locale`` is the requested language (any region) or exactly the requested locale."""
    if not requested:
        return True
    wanted = _normalize_locale(requested)
    if "-" in wanted:
        return _normalize_locale(locale) == wanted
    return _base_language(locale) == wanted


# ---------------------------------------------------------------------------
# One row


def _text_extension(extensions: Mapping[str, Any], key: str) -> str:
    value = extensions.get(key, "")
    if not isinstance(value, str):
        raise _arg_error(f"extension {key!r}", "str", value)
    return value


def _domain(data: Data, explicit_domain: str) -> str:
    if explicit_domain:
        return explicit_domain
    extensions = data.extensions
    fallback = _text_extension(extensions, "property.domain")
    value = extensions.get("domain", fallback)
    if not isinstance(value, str):
        raise _arg_error("extension 'domain'", "str", value)
    return value


def _project_of(extensions: Mapping[str, Any], comments: list[Comment]) -> str:
    value = extensions.get("project")
    if value is not None and not isinstance(value, str):
        raise _arg_error("extension 'project'", "str or None", value)
    if value:
        return value
    for comment in comments:
        if comment.__class__ is not Comment:
            raise _arg_error("comment", "Comment", comment)
        origin = comment.origin
        if origin is not None and origin.project:
            return origin.project
    return ""


def _project(data: Data, selected: TargetData | None) -> str:
    """The first project name found on the selected target, then on the unit."""
    if selected is not None:
        found = _project_of(selected.extensions, selected.comments)
        if found:
            return found
    return _project_of(data.extensions, data.comments)


def _status(data: Data, selected: TargetData | None) -> str:
    if selected is not None and selected.status is not TranslationStatus.UNKNOWN:
        return selected.status.value
    return data.status.value


def _row(
    fields: tuple[DictField, ...],
    strings: StringMode,
    input_format: str,
    unit_id: str,
    data: Data,
    selected: TargetData | None,
    target_locale: str,
    source_locale: str,
    source_language: str,
    requested_target_language: str,
    explicit_domain: str,
) -> TranslationRow:
    """One row of ``data`` for the target ``selected`` (None: the older target, or none)."""
    source = data.source
    target = data.target if selected is None else selected.text
    if not target:
        target = ""
    if strings is StringMode.RAW:
        if DictField.SOURCE in fields:
            source = _raw_source(data, input_format)
        if DictField.TARGET in fields:
            target = _raw_target(data, selected, target, input_format)
    row: TranslationRow = {}
    for field in fields:
        if field.__class__ is not DictField:
            raise _arg_error("field", "DictField", field)
        if field is DictField.SOURCE_LANGUAGE:
            value = source_language
        elif field is DictField.TARGET_LANGUAGE:
            value = _base_language(target_locale) or _base_language(requested_target_language)
        elif field is DictField.SOURCE:
            value = source
        elif field is DictField.TARGET:
            value = target
        elif field is DictField.DOMAIN:
            value = _domain(data, explicit_domain)
        elif field is DictField.UNIT_ID:
            value = unit_id
        elif field is DictField.SOURCE_LOCALE:
            value = source_locale
        elif field is DictField.TARGET_LOCALE:
            value = target_locale
        elif field is DictField.STATUS:
            value = _status(data, selected)
        elif field is DictField.RESOURCE:
            value = _text_extension(data.extensions, "resource")
        else:
            value = _project(data, selected)
        row[field.value] = value
    return row


# ---------------------------------------------------------------------------
# Document rows


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def iter_structure_rows(
    document: StreamingStructure,
    *,
    fields: tuple[DictField, ...],
    strings: StringMode,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
) -> Iterator[TranslationRow]:
    """The rows of ``document``, read as they are pulled; closing stops and closes its items.

    ``fields`` and ``strings`` must be normalised already.
    """
    if document.__class__ is not StreamingStructure:
        raise _arg_error("document", "StreamingStructure", document)
    if not isinstance(fields, tuple):
        raise _arg_error("fields", "tuple", fields)
    if strings.__class__ is not StringMode:
        raise _arg_error("strings", "StringMode", strings)
    _check_text("source_language", source_language)
    _check_text("target_language", target_language)
    _check_text("domain", domain)
    return _structure_rows(document, fields, strings, source_language, target_language, domain)


# What each field's value is, as an expression of the generated row builder.
_FIELD_EXPRESSIONS: dict[DictField, str] = {
    DictField.SOURCE_LANGUAGE: "source_language",
    DictField.TARGET_LANGUAGE: "target_language",
    DictField.SOURCE: "source",
    DictField.TARGET: "target",
    DictField.DOMAIN: "domain",
    DictField.UNIT_ID: "unit_id",
    DictField.SOURCE_LOCALE: "source_locale",
    DictField.TARGET_LOCALE: "target_locale",
    DictField.STATUS: "_status(data, selected)",
    DictField.RESOURCE: "(_text_extension(data.extensions, 'resource') if data.extensions else '')",
    DictField.PROJECT: "_project(data, selected)",
}
_BUILDER_CACHE_SIZE = 64
_builders: dict[tuple[tuple[DictField, ...], bool], Any] = {}
# Distinct target locales whose base language a row sequence remembers.
_LANGUAGE_MEMO_SIZE = 256


def _compile_row_builder(fields: tuple[DictField, ...], raw: bool) -> Any:
    """A factory of row builders for these fields: the same rows as `_row`, in one call.

    The factory takes the values fixed per sequence and returns
    ``build(unit_id, data, selected, target_locale)``.
    """
    key = (fields, raw)
    factory = _builders.get(key)
    if factory is not None:
        return factory
    wanted = set(fields)
    body = []
    if DictField.SOURCE in wanted:
        body.append("    source = data.source")
    if DictField.TARGET in wanted:
        body.append("    target = data.target if selected is None else selected.text")
        body.append("    if not target:")
        body.append("        target = ''")
    if raw and DictField.SOURCE in wanted:
        body.append("    source = _raw_source(data, input_format)")
    if raw and DictField.TARGET in wanted:
        body.append("    target = _raw_target(data, selected, target, input_format)")
    if DictField.TARGET_LANGUAGE in wanted:
        body.append("    target_language = languages.get(target_locale)")
        body.append("    if target_language is None:")
        body.append("        target_language = _remember_language(languages, target_locale)")
        body.append("    if not target_language:")
        body.append("        target_language = requested_language")
    if DictField.DOMAIN in wanted:
        body.append(
            "    domain = explicit_domain or (_domain(data, '') if data.extensions else '')"
        )
    items = ", ".join(f"{field.value!r}: {_FIELD_EXPRESSIONS[field]}" for field in fields)
    body.append(f"    return {{{items}}}")
    source = "\n".join(
        [
            "def make(source_language, requested_language, explicit_domain, input_format,",
            "         source_locale, languages):",
            "  def build(unit_id, data, selected, target_locale):",
            *("  " + line for line in body),
            "  return build",
        ]
    )
    env = {
        "_raw_source": _raw_source,
        "_raw_target": _raw_target,
        "_domain": _domain,
        "_status": _status,
        "_project": _project,
        "_text_extension": _text_extension,
        "_remember_language": _remember_language,
    }
    exec(compile(source, "<row builder>", "exec"), env)
    factory = env["make"]
    if len(_builders) >= _BUILDER_CACHE_SIZE:
        _builders.clear()
    _builders[key] = factory
    return factory


def _remember_language(languages: dict[str, str], locale: str) -> str:
    language = _base_language(locale)
    if len(languages) < _LANGUAGE_MEMO_SIZE:
        languages[locale] = language
    return language


def _row_builder(
    fields: tuple[DictField, ...],
    strings: StringMode,
    input_format: str,
    source_locale: str,
    source_language: str,
    requested_target_language: str,
    explicit_domain: str,
) -> Any:
    """``build(unit_id, data, selected, target_locale)`` giving the rows of `_row`."""
    if all(field.__class__ is DictField for field in fields):
        factory = _compile_row_builder(fields, strings is StringMode.RAW)
        return factory(
            source_language,
            _base_language(requested_target_language),
            explicit_domain,
            input_format,
            source_locale,
            {},
        )

    def build(unit_id: str, data: Data, selected: TargetData | None, target_locale: str) -> Any:
        return _row(fields, strings, input_format, unit_id, data, selected, target_locale,
                    source_locale, source_language, requested_target_language,
                    explicit_domain)  # fmt: skip

    return build


def _structure_rows(
    document: StreamingStructure,
    fields: tuple[DictField, ...],
    strings: StringMode,
    source_language: str,
    target_language: str,
    domain: str,
) -> Generator[TranslationRow, None, None]:
    source_locale = document.source_locale
    resolved = _base_language(source_language)
    if not resolved:
        declared = document.source_language
        resolved = declared if declared else _base_language(source_locale)
    input_format = document.extensions.get("input_format")
    if input_format is None:
        input_format = ""
    elif not isinstance(input_format, str):
        raise _arg_error("extension 'input_format'", "str", input_format)
    iterator = iter(document.items)
    try:
        build = _row_builder(
            fields, strings, input_format, source_locale, resolved, target_language, domain
        )
        matches = _language_filter(target_language)
        for item in iterator:
            if item.__class__ is not tuple or len(item) != 2:
                raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
            unit_id, data = item
            if data.__class__ is not Data or not isinstance(unit_id, str):
                got = f"({_type_name(unit_id)}, {_type_name(data)})"
                raise TypeError(_ITEM_TYPE.format(got=got))
            older = data.target
            targets = data.targets
            emitted = False
            document_locale = document.target_locale
            if older is not None:
                locale = document_locale if document_locale else target_language
                if matches is None or matches(locale):
                    yield build(unit_id, data, None, locale)
                    emitted = True
            for locale, selected in targets.items():
                if selected.__class__ is not TargetData or not isinstance(locale, str):
                    raise TypeError(
                        f"target entry must be a (str, TargetData) pair, not "
                        f"({_type_name(locale)}, {_type_name(selected)})"
                    )
                if matches is not None and not matches(locale):
                    continue
                if older is not None and document_locale is not None and locale == document_locale:
                    # The older target already stands for the document's locale.
                    continue
                yield build(unit_id, data, selected, locale)
                emitted = True
            if not emitted and older is None and not targets and not target_language:
                yield build(unit_id, data, None, "")
    finally:
        _close_iterator(iterator)


def _language_filter(requested: str) -> Any:
    """`_matches_language` against ``requested``, or None when every locale matches."""
    if not requested:
        return None
    wanted = _normalize_locale(requested)
    if "-" in wanted:
        return lambda locale: _normalize_locale(locale) == wanted
    return lambda locale: _base_language(locale) == wanted


# ---------------------------------------------------------------------------
# File rows


def iter_file_rows(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    fields: tuple[DictField, ...],
    strings: StringMode,
    *,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> Iterator[TranslationRow]:
    """The rows of the input file at ``filepath``, streamed; the file is opened at the first pull."""
    _check_text("source_language", source_language)
    _check_text("target_language", target_language)
    _check_text("domain", domain)
    if not isinstance(fields, tuple):
        raise _arg_error("fields", "tuple", fields)
    if strings.__class__ is not StringMode:
        raise _arg_error("strings", "StringMode", strings)
    _check_bool("runtime_placeholders", runtime_placeholders)
    _check_bool("inline_placeholders", inline_placeholders)
    return _file_rows(
        filepath,
        source_language,
        target_language,
        domain,
        fields,
        strings,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def _file_rows(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    fields: tuple[DictField, ...],
    strings: StringMode,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> Generator[TranslationRow, None, None]:
    document = _open_streaming_document(
        filepath,
        source_language,
        target_language,
        domain,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    rows = iter_structure_rows(
        document,
        fields=fields,
        strings=strings,
        source_language=source_language,
        target_language=target_language,
        domain=domain,
    )
    try:
        yield from rows
    finally:
        close_rows = getattr(rows, "close", None)
        try:
            if close_rows is not None:
                close_rows()
        finally:
            # The sequence owns the document: its items are closed even when the
            # rows failed before taking them.
            _close_iterator(document.items)


def _open_streaming_document(
    filepath: str | os.PathLike[str],
    source_language: str,
    target_language: str,
    domain: str,
    *,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> StreamingStructure:
    """The input file at ``filepath`` opened by the streaming importer of its format."""
    from movra.format_detection import MovraInputFormat, detect_format

    path = os.fspath(filepath)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    input_format = detect_format(filepath)
    options: _ProjectionOptions = {
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }
    import movra.importers as importers

    target = target_language or None
    if input_format is MovraInputFormat.MOVRA:
        document = importers.stream_movra(path, **options)
    elif input_format is MovraInputFormat.MOVRA_JSON:
        document = importers.stream_movra_json(path, **options)
    elif input_format is MovraInputFormat.TMX:
        document = importers.stream_tmx(
            path,
            source_language=source_language or None,
            target_language=None,
            domain=domain or None,
            **options,
        )
    elif input_format is MovraInputFormat.XLIFF:
        document = importers.stream_xliff(path, **options)
    elif input_format is MovraInputFormat.CSV:
        document = importers.stream_csv(path, source_language, target, **options)
    elif input_format is MovraInputFormat.XLSX:
        document = importers.stream_xlsx(path, source_language, target, **options)
    elif input_format is MovraInputFormat.DOCX:
        document = importers.stream_docx(path, source_language, target, **options)
    elif input_format is MovraInputFormat.PPTX:
        document = importers.stream_pptx(path, source_language, target, **options)
    elif input_format is MovraInputFormat.HTML:
        document = importers.stream_html(path, source_language, target, **options)
    elif input_format is MovraInputFormat.PO:
        document = importers.stream_po(path, source_language, target, **options)
    elif input_format is MovraInputFormat.JSON_I18N:
        document = importers.stream_json_i18n(path, source_language, target, **options)
    elif input_format is MovraInputFormat.IDML:
        document = importers.stream_idml(path, source_language, target, **options)
    else:
        value = getattr(input_format, "value", input_format)
        raise ValueError(_UNSUPPORTED_FORMAT.format(value=value))
    if document.__class__ is not StreamingStructure:
        raise _arg_error("importer result", "StreamingStructure", document)
    return document  # type: ignore[no-any-return]


# ---------------------------------------------------------------------------
# Raw strings


def _escape_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attribute(text: str) -> str:
    return _escape_text(text).replace('"', "&quot;").replace("'", "&#x27;")


def _raw_source(data: Data, input_format: str) -> str:
    tags = data.tags
    if tags is not None and tags.source_tag_map:
        return _render_native_fragment(
            data.source, tags.source_parts, tags.source_tag_map, input_format
        )
    return data.source


def _raw_target(data: Data, selected: TargetData | None, target: str, input_format: str) -> str:
    if selected is not None:
        target_tags = selected.tags
        if target_tags is not None and target_tags.tag_map:
            return _render_target_fragment(target, target_tags, input_format)
        return target
    tags = data.tags
    if tags is not None and tags.target_tag_map:
        return _render_native_fragment(target, tags.target_parts, tags.target_tag_map, input_format)
    return target


def _render_target_fragment(text: str, tags: TargetTags, input_format: str) -> str:
    return _render_native_fragment(text, tags.parts, tags.tag_map, input_format)


def _render_native_fragment(
    text: str, parts: list[Any], tag_map: Mapping[str, TieData], input_format: str
) -> str:
    """``text`` as markup: its text runs escaped, its codes written as native elements."""
    for value in tag_map.values():
        if value.__class__ is not TieData:
            raise _arg_error("tag map value", "TieData", value)
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        raise TagIntegrityError(_STALE_PARTS)
    pieces = []
    for part in parts:
        if isinstance(part, TextPart):
            pieces.append(_escape_text(part.value))
        elif isinstance(part, CodePart):
            code = tag_map.get(part.ref)
            if code is None:
                raise TagIntegrityError(_DANGLING_CODE.format(ref=part.ref))
            pieces.append(_render_native_code(code, input_format))
        else:
            raise TagIntegrityError(_UNSUPPORTED_PART)
    return "".join(pieces)


def _tie_kind(code: TieData) -> str:
    return str.__str__(code.type)


def _render_native_code(code: TieData, input_format: str) -> str:
    """The markup of one inline code in the input format's own form."""
    if code.__class__ is not TieData:
        raise _arg_error("inline code", "TieData", code)
    name = code.original_name or ""
    if not name:
        if code.original_text is not None:
            return code.original_text
        raise TagIntegrityError(_NO_TAG_NAME.format(id=code.id))
    namespaces = _xml_namespaces(code.attribute_data)
    structural = _is_structural_container(code, input_format, namespaces)
    kind = _tie_kind(code)
    if structural and kind.endswith(".close"):
        return f"</{name}>"
    attributes = _render_attributes(code.attributes, namespaces)
    if structural:
        return f"<{name}{attributes}>"
    if input_format == "html":
        if kind.endswith(".close"):
            return f"</{name}>"
        if kind.endswith(".open"):
            return f"<{name}{attributes}>"
    if code.original_text is None:
        return f"<{name}{attributes}/>"
    return f"<{name}{attributes}>{_escape_text(code.original_text)}</{name}>"


def _is_structural_container(
    code: TieData, input_format: str, namespaces: Mapping[str, str]
) -> bool:
    """True for a code that stands for a container element around the text."""
    name = code.original_name or ""
    local = name.rpartition(":")[2]
    if input_format == "tmx":
        # An element of no TMX code name around text was read as a pair.
        return local in _TMX_CONTAINERS or (
            local not in _TMX_INLINE_CODES and _tie_kind(code).endswith((".open", ".close"))
        )
    if input_format != "xliff":
        return local in _GENERIC_CONTAINERS
    if local in _XLIFF_CONTAINERS:
        return True
    kind = _tie_kind(code)
    if not kind.endswith((".open", ".close")):
        return False
    if ":" in name:
        uri = namespaces.get(name.partition(":")[0])
        if uri and not uri.startswith(_XLIFF_NAMESPACE_PREFIX):
            return True
    return local not in _XLIFF_INLINE_CODES


def _xml_namespaces(attribute_data: str) -> dict[str, str]:
    """The prefix bindings of a namespace block, or none."""
    if not isinstance(attribute_data, str):
        raise _arg_error("attribute_data", "str", attribute_data)
    if not attribute_data.startswith(_NAMESPACE_BLOCK):
        return {}
    bindings: dict[str, str] = {}
    for line in attribute_data[len(_NAMESPACE_BLOCK) :].splitlines():
        prefix, equals, uri = line.partition("=")
        if prefix and equals and uri:
            bindings[prefix] = uri
    return bindings


def _render_attributes(attributes: Mapping[str, str], namespaces: Mapping[str, str]) -> str:
    pieces = []
    for name, value in attributes.items():
        if not isinstance(name, str):
            raise _arg_error("attribute name", "str", name)
        if name.startswith(_PLACEHOLDER_ATTRIBUTE_PREFIX):
            continue
        if not isinstance(value, str):
            raise _arg_error(f"attribute {name!r}", "str", value)
        pieces.append(f' {_attribute_name(name, namespaces)}="{_escape_attribute(value)}"')
    return "".join(pieces)


def _attribute_name(name: str, namespaces: Mapping[str, str]) -> str:
    """``name`` as written: a braced namespace URI becomes its prefix (xml: for the XML one)."""
    if name.startswith("{" + _XML_NAMESPACE + "}"):
        return "xml:" + name.rpartition("}")[2]
    if not name.startswith("{") or "}" not in name:
        return name
    uri, _, local = name[1:].partition("}")
    for prefix, bound in namespaces.items():
        if bound == uri:
            return f"{prefix}:{local}"
    return local
