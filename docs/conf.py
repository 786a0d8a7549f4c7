"""Sphinx configuration of the movra reference.

Built by scripts/docs with warnings as errors: a public name without a docstring
and a reference that does not resolve both fail the build.
"""

from __future__ import annotations

import enum
import inspect
import re
import sys
from pathlib import Path

from sphinx.util import logging

ROOT = Path(__file__).resolve().parents[1]
# The source tree once its compiled modules are built into it (scripts/docs does that);
# otherwise the installed package, as after `pip install '.[docs]'`.
if any((ROOT / "src" / "movra").glob("_records.*.so")):
    sys.path.insert(0, str(ROOT / "src"))

project = "movra"
author = "The movra developers"
copyright = "movra developers"
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]
root_doc = "index"
html_theme = "alabaster"
html_static_path: list[str] = []

# `name` in a docstring is a cross-reference to a Python object.
default_role = "py:obj"
nitpicky = True

# Docstrings are written in the NumPy style (Parameters / Returns / Raises sections).
napoleon_google_docstring = False
napoleon_numpy_docstring = True
# The types a Parameters entry names are prose ("str or None, default None"), not references.
napoleon_preprocess_types = False
napoleon_use_rtype = False
# One "Parameters" field with the types in the text: a type such as "str, default None"
# is no cross-reference.
napoleon_use_param = False
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_class_signature = "mixed"
# undoc-members: a member without a docstring is listed, so the check below sees it.
autodoc_default_options = {"members": True, "undoc-members": True, "show-inheritance": True}
autodoc_preserve_defaults = True
# Aliases the signatures name, written out as what they stand for.
autodoc_type_aliases = {
    "AsyncExtractionBridge": "movra.parsers.async_bridge.AsyncExtractionBridge",
    "ExtractItem": "tuple[str, movra.types.Data]",
    "PlaceholderSyntaxes": "Iterable[movra.placeholders.PlaceholderSyntax | str] | None",
    "PasswordFactory": "Callable[[], str]",
    "TmxBatch": "list[tuple[str, movra.types.Data]]",
    "_PathArg": "str | os.PathLike[str]",
}

# Names from other packages and the standard library's private types, which no
# inventory here resolves.
nitpick_ignore_regex = [
    ("py:.*", r"(collections\.abc|typing|os|pathlib|enum|asyncio|types|io|decimal|logging)\..*"),
    ("py:.*", r"(psycopg|psycopg_pool|lxml|openpyxl|tqdm)(\..*)?"),
    ("py:class", r"(str|int|float|bool|bytes|object|dict|list|tuple|set|frozenset|type)"),
    ("py:class", r"(Path|PathLike|Any|Self|Coroutine|Iterator|Iterable|Mapping|Callable)"),
    ("py:class", r"(AsyncIterator|Sequence|BinaryIO|Enum|StrEnum|IntEnum|Exception)"),
    ("py:class", r".*Error|.*Exception|.*Warning"),
    ("py:class", r"NoneType|ellipsis|Decimal"),
    # Private names, and the pool a TranslationMemory is built on by `connect`.
    ("py:.*", r"movra(\.\w+)*\._\w+(\..*)?"),
    ("py:class", r"movra\.db\.connection\.WriterReaderPool"),
    # Aliases in signatures; the types page says what they stand for.
    (
        "py:class",
        r"PlaceholderSyntaxes|ExtractItem|_PathArg|_Path|Structure|PasswordFactory|TmxBatch|TranslationRow|T"
        r"|SegmentPart",
    ),
]

_log = logging.getLogger("movra.docs")



def _takes_parameters(what: str, obj: object) -> bool:
    """Whether a documented callable takes a parameter beyond ``self`` and ``cls``."""
    if what not in ("function", "method", "class", "exception"):
        return False
    if isinstance(obj, type) and issubclass(obj, enum.Enum):
        # An enumeration is looked up by member, not called.
        return False
    try:
        signature = inspect.signature(obj)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return False
    return any(name not in ("self", "cls") for name in signature.parameters)


def _has_parameters_section(lines: list[str]) -> bool:
    # napoleon has turned a Parameters section into a field by now.
    return any(
        line.lstrip().startswith((":param ", ":parameter ", ":Parameters:")) for line in lines
    )


def _require_docstring(app, what, name, obj, options, lines) -> None:
    """A public name documented without a docstring, or a public callable taking parameters
    whose docstring has no Parameters section, is a warning, an error under -W."""
    if any(part.startswith("_") for part in name.split(".")):
        return
    if not lines:
        if what in ("attribute", "data", "property") or inspect.ismodule(obj) and what != "module":
            return
        _log.warning("%s %s has no docstring", what, name)
        return
    if not _takes_parameters(what, obj):
        return
    if not _has_parameters_section(lines):
        _log.warning("%s %s takes parameters and has no Parameters section", what, name)


def _field_class(what: str, name: str) -> type | None:
    """The record class or dataclass ``name`` documents, or None."""
    import dataclasses
    import importlib

    if what != "class":
        return None
    module_name, _, class_name = name.rpartition(".")
    try:
        cls = getattr(importlib.import_module(module_name), class_name)
    except (ImportError, AttributeError, ValueError):
        return None
    if hasattr(cls, "__record_field_specs__") or dataclasses.is_dataclass(cls):
        return cls
    return None


def _shown_default(default: object) -> str:
    if isinstance(default, enum.Enum):
        return f"{type(default).__name__}.{default.name}"
    return repr(default)


def _record_fields(cls: type) -> list[tuple[str, str, str | None]]:
    """(name, annotation, default shown or None when required) of each constructor
    field, in order."""
    import dataclasses

    from movra.compat import REQUIRED, _Factory

    annotations: dict[str, object] = {}
    for klass in reversed(cls.__mro__):
        annotations.update(klass.__dict__.get("__annotations__", {}))
    fields = []
    if not hasattr(cls, "__record_field_specs__"):
        for spec in dataclasses.fields(cls):  # type: ignore[arg-type]
            if not spec.init or spec.name.startswith("_"):
                # A private field is the module's own business.
                continue
            annotation = spec.type if isinstance(spec.type, str) else inspect.formatannotation(spec.type)
            if spec.default is not dataclasses.MISSING:
                shown = _shown_default(spec.default)
            elif spec.default_factory is not dataclasses.MISSING:
                made = spec.default_factory
                shown = {dict: "{}", list: "[]", set: "set()", tuple: "()"}.get(
                    made, f"{getattr(made, '__name__', made)}()"
                )
            else:
                shown = None
            fields.append((spec.name, annotation, shown))
        return fields
    for spec in cls.__record_field_specs__:
        # Records made without a class body have no annotations: their kind names the type.
        annotation = annotations.get(spec.name) or spec.kind.label.replace(" or None", " | None")
        if not isinstance(annotation, str):
            annotation = inspect.formatannotation(annotation)
        default = spec.default
        if default is REQUIRED:
            shown = None
        elif isinstance(default, _Factory):
            made = default.make
            shown = {dict: "{}", list: "[]", set: "set()"}.get(made, f"{made.__name__}()")
        else:
            shown = _shown_default(default)
        fields.append((spec.name, annotation, shown))
    return fields


def _record_signatures(app) -> None:
    """A record class is built by the compiled record module, whose ``__new__`` takes
    ``(*args, **kwargs)`` and has no signature: give each record class of the documented
    modules the signature of the fields it binds, by position or keyword."""
    import importlib

    for module in _DOCUMENTED_MODULES:
        importlib.import_module(module)
    from movra._records import Record

    pending = list(Record.__subclasses__())
    while pending:
        cls = pending.pop()
        pending += cls.__subclasses__()
        if "__signature__" in cls.__dict__ or not hasattr(cls, "__record_field_specs__"):
            continue
        parameters = [
            inspect.Parameter(
                field,
                inspect.Parameter.POSITIONAL_OR_KEYWORD,
                annotation=annotation,
                default=inspect.Parameter.empty if shown is None else _Shown(shown),
            )
            for field, annotation, shown in _record_fields(cls)
        ]
        type.__setattr__(cls, "__signature__", inspect.Signature(parameters))


class _Shown:
    """A default value shown as the given text."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return self.text


# The modules whose record classes the pages document.
_DOCUMENTED_MODULES = (
    "movra",
    "movra.database",
    "movra.messages",
    "movra.office",
    "movra.parse",
    "movra.placeholders",
    "movra.quick_parse",
    "movra.stream",
    "movra.types",
)


def _class_signature(app, what, name, obj, options, signature, return_annotation):
    """An enumeration is looked up by member: it shows no call signature. A record class
    without the signature of its fields fails the build."""
    if what != "class" or not isinstance(obj, type):
        return None
    if issubclass(obj, enum.Enum):
        return "", return_annotation
    if hasattr(obj, "__record_field_specs__") and "__signature__" not in obj.__dict__:
        _log.warning("record class %s has no signature; add its module to _DOCUMENTED_MODULES", name)
    return None


def _constructor_parameters(app, what, name, obj, options, lines) -> None:
    """A record's or dataclass's fields as the Parameters of its class, each with the text
    of the attribute it sets, unless the class text has its own Parameters section."""
    cls = _field_class(what, name)
    if cls is None or _has_parameters_section(lines):
        return
    fields = _record_fields(cls)
    if not fields:
        return
    from sphinx.pycode import ModuleAnalyzer

    attr_docs: dict[tuple[str, str], list[str]] = {}
    for klass in cls.__mro__:
        try:
            attr_docs.update(ModuleAnalyzer.for_module(klass.__module__).find_attr_docs())
        except Exception:
            continue
    if lines and lines[-1].strip():
        lines.append("")
    if hasattr(cls, "__record_field_specs__"):
        lines += [
            "Each field is given by position in this order or by keyword and sets the",
            "attribute of its name; a value of the wrong kind raises `TypeError`.",
            "",
        ]
    lines.append(":Parameters:")
    for field, annotation, shown in fields:
        default = "required" if shown is None else f"default ``{shown}``"
        # The attribute's own text, found on the class or a base it extends.
        text = next(
            (
                " ".join(line.strip() for line in attr_docs[key] if line.strip())
                for klass in cls.__mro__
                if (key := (klass.__qualname__, field)) in attr_docs
            ),
            None,
        )
        if text is None:
            _log.warning("field %s.%s has no docstring", name, field)
            text = f"the ``{field}`` attribute."
        lines.append(f"    * **{field}** (``{annotation}``, {default}) -- {text}")
    lines.append("")


_FORWARDS = re.compile(r"as `(movra(?:\.\w+)+)` does")
_TWIN = re.compile(r"^Blocking twin of ``(\w+)``")


def _forward_target(what: str, name: str, lines: list[str]) -> tuple[object, str, str] | None:
    """(the callable whose sections ``name`` takes, its dotted name, the parameter of the
    target that ``name`` does not take or "") for a forwarding callable, else None."""
    import importlib

    text = " ".join(line.strip() for line in lines)
    found = _FORWARDS.search(text)
    if what == "method" and found and any(name.startswith(owner) for owner in _PROXIES):
        module_name, _, function_name = found.group(1).rpartition(".")
        module = importlib.import_module(module_name)
        return getattr(module, function_name), found.group(1), "document"
    twin = _TWIN.match(text)
    if twin is None or what not in ("method", "function"):
        return None
    owner_name = name.rpartition(".")[0]
    owner: object = None
    module_name, _, attribute = owner_name.rpartition(".")
    try:
        owner = importlib.import_module(owner_name)
    except ImportError:
        owner = getattr(importlib.import_module(module_name), attribute)
    target_name = f"{owner_name}.{twin.group(1)}"
    return getattr(owner, twin.group(1)), target_name, ""


def _forwarded_sections(app, what, name, obj, options, lines) -> None:
    """A callable that forwards to another takes that one's Parameters, Returns and Raises:
    a document's ``export`` and ``regen`` methods, whose text says "as `NAME` does", those
    of the writer or regenerator ``NAME`` less its ``document``; a blocking twin, whose
    text begins "Blocking twin of ``NAME``", those of its asynchronous sibling ``NAME``.
    The parameters of the two must match."""
    if _has_parameters_section(lines):
        return
    forward = _forward_target(what, name, lines)
    if forward is None:
        return
    target, target_name, dropped = forward
    own = [p for p in inspect.signature(obj).parameters.values() if p.name != "self"]
    theirs = [
        p for p in inspect.signature(target).parameters.values() if p.name not in ("self", dropped)
    ]

    # Defaults are compared by presence: autodoc_preserve_defaults rewrites them.
    def shape(parameters: list[inspect.Parameter]) -> list[tuple[str, object, bool]]:
        return [(p.name, p.kind, p.default is inspect.Parameter.empty) for p in parameters]

    if shape(own) != shape(theirs):
        _log.warning("%s does not take the parameters of %s", name, target_name)
        return
    from sphinx.ext.napoleon.docstring import NumpyDocstring

    text = inspect.getdoc(target) or ""
    # Drop the summary, and the parameter not taken: the rest is the forwarded sections.
    body = text[text.index("\n\n") + 2 :] if "\n\n" in text else ""
    if dropped:
        body = re.sub(rf"^{dropped} : .*\n(?:    .*\n)*", "", body, flags=re.M)
    if lines and lines[-1].strip():
        lines.append("")
    lines += NumpyDocstring(body, app.config, app, "function", target_name).lines()


# The classes behind a document's ``export`` and ``regen``.
_PROXIES = ("movra.data.structure.ExportProxy.", "movra.data.structure.RegenProxy.")


def _alias_texts(app) -> None:
    """A type alias (``type X = ...``) documented under a module that re-exports it takes
    the docstring written after it in the module that defines it: autodoc reads an
    alias's text from the analysis of the documenting module only, so the text is
    entered there."""
    import importlib
    import typing

    from sphinx.pycode import ModuleAnalyzer

    for module_name in _DOCUMENTED_MODULES:
        module = importlib.import_module(module_name)
        for member in getattr(module, "__all__", ()):
            obj = getattr(module, member, None)
            home = getattr(obj, "__module__", None)
            if not isinstance(obj, typing.TypeAliasType) or home == module_name:
                continue
            text = ModuleAnalyzer.for_module(home).find_attr_docs().get(("", obj.__name__))
            analyzer = ModuleAnalyzer.for_module(module_name)
            analyzer.analyze()
            if text and ("", member) not in analyzer.attr_docs:
                analyzer.attr_docs[("", member)] = list(text)


def _public_bases(app, name, obj, options, bases) -> None:
    """Show the standard base in place of the package's private ones."""

    from movra.compat import StrEnum

    for index, base in reversed(list(enumerate(bases))):
        if base is StrEnum:
            bases[index] = enum.StrEnum
        elif base.__module__.startswith("movra._") or base.__module__ == "movra._records":
            del bases[index]
    if not bases:
        bases.append(object)


def _public_home(app, env, node, contnode):
    """A name given by its private module resolves to the one public object of that name."""
    if node.get("refdomain") != "py":
        return None
    from sphinx.util.nodes import make_refnode

    target = node["reftarget"]
    short = target.rsplit(".", 1)[-1]
    domain = env.get_domain("py")
    found = [
        (name, entry)
        for name, entry in domain.objects.items()
        if not entry.aliased and name.rsplit(".", 1)[-1] == short
    ]
    if len(found) > 1 and "." in target:
        # "Class.member": the one object whose name ends so.
        found = [(name, entry) for name, entry in found if name.endswith("." + target)]
    if len(found) != 1:
        return None
    name, entry = found[0]
    return make_refnode(app.builder, node["refdoc"], entry.docname, entry.node_id, contnode, name)


def _alias_directive():
    """``.. movra-aliases:: NAME HOME``: an index entry for each member of module ``NAME``
    (the short names the README teaches), each naming the same object in module ``HOME``,
    where it is documented."""
    import importlib

    from docutils import nodes
    from docutils.statemachine import StringList
    from sphinx.util.docutils import SphinxDirective
    from sphinx.util.nodes import nested_parse_with_titles

    def _resolve(dotted: str):
        # Some short names are attributes of a package, not importable modules.
        parts = dotted.split(".")
        obj = importlib.import_module(parts[0])
        for part in parts[1:]:
            obj = getattr(obj, part)
        return obj

    class Aliases(SphinxDirective):
        required_arguments = 2

        def run(self):
            name, home = self.arguments
            module = _resolve(name)
            home_module = _resolve(home)
            text: list[str] = []
            for member in module.__all__:
                obj = getattr(module, member)
                if inspect.ismodule(obj):
                    # A submodule has a directive of its own.
                    continue
                if getattr(home_module, member, None) is not obj:
                    _log.warning("%s.%s is not %s.%s", name, member, home, member)
                    continue
                text += [
                    f".. py:data:: {member}",
                    f"   :module: {name}",
                    "",
                    f"   The same object as `{home}.{member}`.",
                    "",
                ]
            section = nodes.container()
            nested_parse_with_titles(
                self.state, StringList(text, self.get_source_info()[0]), section
            )
            return section.children

    return Aliases


def _readme_names_indexed(app, env) -> None:
    """A public ``movra.…`` name the README quotes that the reference does not index is a
    warning, an error under -W."""
    readme = ROOT / "README.md"
    domain = env.get_domain("py")
    known = set(domain.objects) | set(domain.modules)
    for name in sorted(set(re.findall(r"`(movra(?:\.\w+)+)", readme.read_text("utf-8")))):
        if any(part.startswith("_") for part in name.split(".")):
            continue
        if name not in known:
            _log.warning("README.md names %s, which the reference does not index", name)


def setup(app) -> None:
    app.add_directive("movra-aliases", _alias_directive())
    app.connect("env-check-consistency", _readme_names_indexed)
    app.connect("missing-reference", _public_home)
    app.connect("autodoc-process-docstring", _constructor_parameters)
    app.connect("autodoc-process-docstring", _forwarded_sections)
    app.connect("autodoc-process-docstring", _require_docstring)
    app.connect("builder-inited", _record_signatures)
    app.connect("builder-inited", _alias_texts)
    app.connect("autodoc-process-signature", _class_signature)
    app.connect("autodoc-process-bases", _public_bases)
