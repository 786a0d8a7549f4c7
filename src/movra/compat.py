"""String enumerations and the record machinery shared by the document model.

Record classes are generated: each gets a constructor and a ``__setattr__``
compiled from source with the kind checks written inline, and plain
``__slots__`` for storage, so reading a field is an ordinary slot read.
``record_fields`` and ``record_to_dict`` give generic code the field names in
declared order and a recursive field-to-value mapping.

A record is declared as an annotated class under ``@record``; the annotation
of each field gives the kind it accepts:

    @record
    class Comment:
        context: str
        origin: Origin | None = None
        extensions: dict[str, Any] = field(default_factory=dict)
"""

from __future__ import annotations

import enum
import keyword
import re
import reprlib
import types
import typing
from collections.abc import Callable, Iterable, Mapping
from dataclasses import FrozenInstanceError
from typing import Any, dataclass_transform, overload

__all__ = [
    "StrEnum",
    "Record",
    "Field",
    "Kind",
    "factory",
    "field",
    "record",
    "is_record",
    "make_record",
    "optional",
    "exact",
    "record_fields",
    "record_to_dict",
    "ANY",
    "BOOL",
    "DICT",
    "FLOAT",
    "INT",
    "LIST",
    "STR",
    "TUPLE",
]


class StrEnum(str, enum.Enum):  # noqa: UP042 - the bases are fixed: text, then Enum
    """Base of the package's string enumerations: a member is its value text."""

    def __str__(self) -> str:
        return self._value_  # type: ignore[no-any-return]


# ---------------------------------------------------------------------------
# Field kinds


class Kind:
    """What a field accepts.

    ``test`` is a source template over ``{v}`` (the value) and ``{C}`` (the
    kind's class) that is true when the value is acceptable; ``convert`` marks kinds that store a converted value.
    """

    __slots__ = ("label", "test", "cls", "convert", "optional")

    def __init__(
        self,
        label: str,
        test: str | None,
        cls: type | None = None,
        *,
        convert: bool = False,
        optional: bool = False,
    ) -> None:
        self.label = label
        self.test = test
        self.cls = cls
        self.convert = convert
        self.optional = optional

    def __repr__(self) -> str:
        return f"Kind({self.label!r})"


STR = Kind("str", "isinstance({v}, {C})", str)
INT = Kind("int", "isinstance({v}, {C})", int)
BOOL = Kind("bool", "{v}.__class__ is {C}", bool)
DICT = Kind("dict", "isinstance({v}, {C})", dict)
LIST = Kind("list", "isinstance({v}, {C})", list)
TUPLE = Kind("tuple", "isinstance({v}, {C})", tuple)
FLOAT = Kind("float", None, float, convert=True)
ANY = Kind("object", None)


def exact(cls: type) -> Kind:
    """A field that holds an instance (or member) of exactly ``cls``."""
    return Kind(f"{cls.__module__}.{cls.__qualname__}", "{v}.__class__ is {C}", cls)


def optional(kind: Kind) -> Kind:
    """``kind`` or none."""
    if kind.optional or kind.test is None and not kind.convert:
        return kind
    return Kind(kind.label + " or None", kind.test, kind.cls, convert=kind.convert, optional=True)


class _Factory:
    __slots__ = ("make",)

    def __init__(self, make: Callable[[], Any]) -> None:
        self.make = make


def factory(make: Callable[[], Any]) -> Any:
    """A default that is made afresh for every record."""
    return _Factory(make)


class _Required:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<required>"


REQUIRED: Any = _Required()


class _Fresh:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<factory>"


_FRESH: Any = _Fresh()


class Field:
    __slots__ = ("name", "kind", "default")

    def __init__(self, name: str, kind: Kind, default: Any = REQUIRED) -> None:
        self.name = name
        self.kind = kind
        self.default = default


# ---------------------------------------------------------------------------
# Error texts

_TUPLE_ITEM_LIMIT = 10
_NAME_DEPTH_LIMIT = 8


def _type_name(value: object, depth: int = 0) -> str:
    if value is None:
        return "None"
    tp = type(value)
    if tp.__dict__.get("_record_metaclass_", False):
        return "type"  # a record class reads as an ordinary class
    if tp is tuple and depth < _NAME_DEPTH_LIMIT:
        items: tuple[object, ...] = value  # type: ignore[assignment]
        if len(items) > _TUPLE_ITEM_LIMIT:
            return f"tuple[<{len(items)} items>]"
        return "tuple[" + ", ".join(_type_name(item, depth + 1) for item in items) + "]"
    if tp.__module__ == "builtins":
        return tp.__qualname__
    return f"{tp.__module__}.{tp.__qualname__}"


def _kind_error(expected: str, value: object) -> TypeError:
    return TypeError(f"{expected} object expected; got {_type_name(value)}")


def _to_float(value: object, expected: str) -> float:
    if value.__class__ is float:
        return value  # type: ignore[return-value]
    if value is not None and not isinstance(value, str | bytes | bytearray):
        tp = type(value)
        if hasattr(tp, "__float__") or hasattr(tp, "__index__"):
            try:
                return float(value)  # type: ignore[arg-type]
            except (TypeError, ValueError):
                pass  # an int too large for a float raises OverflowError as is
    raise _kind_error(expected, value)


def _refuse_instances(cls: type, /, *args: object, **kwargs: object) -> Any:
    # Raised for classes that extend a record class.
    raise TypeError(
        f"{cls.__qualname__!r} extends a sealed record class and cannot be instantiated"
    )


# ---------------------------------------------------------------------------
# Records


class Record:
    """Common base of every generated record class."""

    __slots__ = ()
    __record_fields__: tuple[str, ...] = ()
    __record_frozen__: bool = False

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if not cls.__dict__.get("_record_sealed_", False):
            # Classes made outside make_record cannot be instantiated.
            cls.__new__ = _refuse_instances  # type: ignore[method-assign,assignment]


def is_record(obj: object) -> bool:
    """True for a record instance (a record class does not count)."""
    return isinstance(obj, Record)


def record_fields(obj: object) -> tuple[str, ...]:
    """Field names of a record or record class, in declared order."""
    cls = obj if isinstance(obj, type) else type(obj)
    if not issubclass(cls, Record):
        raise TypeError(f"record expected; got {_type_name(obj)}")
    return cls.__record_fields__


def _convert_value(value: Any) -> Any:
    if isinstance(value, Record):
        return record_to_dict(value)
    if isinstance(value, enum.Enum):
        return value
    if isinstance(value, Mapping):
        return {key: _convert_value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_convert_value(item) for item in value]
    if isinstance(value, tuple):
        return tuple(_convert_value(item) for item in value)
    return value


def record_to_dict(record: object) -> dict[str, Any]:
    """Field name to value in declared order, nested records and containers converted."""
    if not isinstance(record, Record):
        raise TypeError(f"record expected; got {_type_name(record)}")
    return {name: _convert_value(getattr(record, name)) for name in record.__record_fields__}


def _check_source(kind: Kind, var: str, label_ref: str, cls_ref: str, indent: str) -> list[str]:
    """Source lines that check (and maybe convert) the value held in ``var``."""
    if kind.convert:
        line = f"{var} = _to_float({var}, {label_ref})"
        if kind.optional:
            return [
                f"{indent}if {var} is not None and {var}.__class__ is not float:",
                f"{indent}    {line}",
            ]
        return [f"{indent}if {var}.__class__ is not float:", f"{indent}    {line}"]
    if kind.test is None:
        return []
    test = kind.test.format(v=var, C=cls_ref)
    if kind.optional:
        cond = f"{var} is not None and not ({test})"
    else:
        cond = f"not ({test})"
    return [f"{indent}if {cond}:", f"{indent}    raise _kind_error({label_ref}, {var})"]


# Names the generated constructor uses for itself.
_BUILDER_NAMES = frozenset(
    {
        "_record_class_",
        "_record_",
        "_cls",
        "_refuse",
        "_FRESH",
        "_new",
        "_storage",
        "_kind_error",
        "_to_float",
        "isinstance",
    }
)
_BUILDER_SLOT = re.compile(r"_[CDFL]\d+")


def make_record(
    name: str,
    module: str,
    fields: Iterable[Field],
    *,
    frozen: bool = False,
    doc: str | None = None,
    namespace: Mapping[str, Any] | None = None,
) -> type:
    """Build a record class with fixed slots and checked fields.

    ``namespace`` adds methods and properties to the class body.
    """
    fields = tuple(fields)
    names = tuple(f.name for f in fields)
    if len(set(names)) != len(names):
        raise ValueError(f"duplicate field name in {name}")
    for n in names:
        # Field names become locals of the generated constructor.
        if (
            not isinstance(n, str)
            or not n.isidentifier()
            or keyword.iskeyword(n)
            or n in _BUILDER_NAMES
            or _BUILDER_SLOT.fullmatch(n)
        ):
            raise ValueError(f"field name {n!r} cannot be used in {name}")
    seen_default = False
    for f in fields:
        if f.default is REQUIRED:
            if seen_default:
                raise ValueError(
                    f"required field {f.name!r} follows a field with a default in {name}"
                )
        else:
            seen_default = True
            if isinstance(f.default, list | dict | set | bytearray):
                raise ValueError(
                    f"mutable default for field {f.name!r} in {name}: use a factory default"
                )

    # Storage lives in a plain slotted base without checks. Calling the record
    # class runs a generated builder (the metaclass's __call__) that checks each
    # value, stores it into a fresh base instance with ordinary slot writes and
    # then gives the instance its record class. Later assignments go through the
    # record class's checking __setattr__; reads are plain slot reads.
    storage = type(
        f"_{name}Fields",
        (Record,),
        {"__slots__": names, "__module__": module, "_record_sealed_": True},
    )
    body: dict[str, Any] = {
        "__slots__": (),
        "__module__": module,
        "__qualname__": name,
        "__doc__": doc,
        "__record_fields__": names,
        "__record_frozen__": frozen,
        "_record_sealed_": True,
    }
    if namespace:
        body.update(namespace)
    metaclass = type(f"_{name}Type", (type,), {"__module__": module, "_record_metaclass_": True})
    cls = metaclass(name, (storage,), body)

    env: dict[str, Any] = {
        "_kind_error": _kind_error,
        "_to_float": _to_float,
        "_osa": object.__setattr__,
        "_oda": object.__delattr__,
        "_new": object.__new__,
        "_storage": storage,
        "_refuse": _refuse_instances,
        "_FRESH": _FRESH,
        "_cls": cls,
        "FrozenInstanceError": FrozenInstanceError,
        "AttributeError": AttributeError,
    }
    params: list[str] = []
    check_lines: list[str] = []
    store_lines: list[str] = []
    for i, f in enumerate(fields):
        label_ref = f"_L{i}"
        cls_ref = f"_C{i}"
        env[label_ref] = f.kind.label
        env[cls_ref] = f.kind.cls
        var = f.name
        if f.default is REQUIRED:
            params.append(var)
        elif isinstance(f.default, _Factory):
            env[f"_F{i}"] = f.default.make
            params.append(f"{var}=_FRESH")
            check_lines.append(f"    if {var} is _FRESH:")
            check_lines.append(f"        {var} = _F{i}()")
        else:
            env[f"_D{i}"] = f.default
            params.append(f"{var}=_D{i}")
        check_lines.extend(_check_source(f.kind, var, label_ref, cls_ref, "    "))
        store_lines.append(f"    _record_.{var} = {var}")
    src = [f"def __call__({', '.join(['_record_class_', *params])}):"]
    src.append("    if _record_class_ is not _cls:")
    src.append("        _refuse(_record_class_)")
    src.extend(check_lines)
    src.append("    _record_ = _new(_storage)")
    src.extend(store_lines)
    src.append("    _record_.__class__ = _cls")
    src.append("    return _record_")

    if frozen:
        src.append("def __setattr__(self, name, value):")
        src.append("    raise FrozenInstanceError(f'cannot assign to field {name!r}')")
        src.append("def __delattr__(self, name):")
        src.append("    raise FrozenInstanceError(f'cannot delete field {name!r}')")
    else:
        src.append("def __setattr__(self, name, value):")
        first = True
        for i, f in enumerate(fields):
            kw = "if" if first else "elif"
            first = False
            src.append(f"    {kw} name == {f.name!r}:")
            checks = _check_source(f.kind, "value", f"_L{i}", f"_C{i}", "        ")
            src.extend(checks or ["        pass"])
        if fields:
            src.append("    else:")
            src.append(
                f"        raise AttributeError(f\"'{name}' object has no attribute {{name!r}}\", name=name, obj=self)"
            )
        else:
            src.append(
                f"    raise AttributeError(f\"'{name}' object has no attribute {{name!r}}\", name=name, obj=self)"
            )
        src.append("    _osa(self, name, value)")
        src.append("def __delattr__(self, name):")
        src.append(f"    if name in {names!r}:")
        src.append(
            f"        raise AttributeError(f\"'{name}' object attribute {{name!r}} cannot be deleted\", name=name, obj=self)"
        )
        src.append("    _oda(self, name)")

    # Equality: same class, then fields in order, stopping at the first difference.
    src.append("def __eq__(self, other):")
    src.append("    if other.__class__ is not self.__class__:")
    src.append("        return NotImplemented")
    if names:
        cmp = " and ".join(f"self.{n} == other.{n}" for n in names)
        src.append(f"    return bool({cmp})")
    else:
        src.append("    return True")
    src.append("def __reduce__(self):")
    src.append(f"    return (self.__class__, ({''.join(f'self.{n}, ' for n in names)}))")
    if frozen:
        src.append("def __hash__(self):")
        src.append(f"    return hash(({''.join(f'self.{n}, ' for n in names)}))")

    code = "\n".join(src)
    exec(compile(code, f"<record {module}.{name}>", "exec"), env)

    def __repr__(self: Any) -> str:
        inner = ", ".join(f"{n}={getattr(self, n)!r}" for n in names)
        return f"{name}({inner})"

    builder = env["__call__"]
    # Argument-binding errors name the builder: make them read as the class's own.
    builder.__qualname__ = f"{name}.__init__"
    builder.__module__ = module
    builder.__doc__ = doc
    type.__setattr__(metaclass, "__call__", builder)
    methods: dict[str, Any] = {
        "__setattr__": env["__setattr__"],
        "__delattr__": env["__delattr__"],
        "__eq__": env["__eq__"],
        "__reduce__": env["__reduce__"],
        "__repr__": reprlib.recursive_repr()(__repr__),
        "__hash__": env["__hash__"] if frozen else None,
    }
    for key, fn in methods.items():
        if callable(fn):
            fn.__qualname__ = f"{name}.{key}"
            fn.__module__ = module
        type.__setattr__(cls, key, fn)
    return cls


# ---------------------------------------------------------------------------
# Declarative form

_PLAIN_KINDS: dict[Any, Kind] = {
    str: STR,
    int: INT,
    bool: BOOL,
    float: FLOAT,
    dict: DICT,
    list: LIST,
    tuple: TUPLE,
    object: ANY,
    Any: ANY,
}


def field[T](*, default_factory: Callable[[], T]) -> T:
    """A field default made afresh for every record by ``default_factory``."""
    return _Factory(default_factory)  # type: ignore[return-value]


def _kind_of(annotation: Any, where: str) -> Kind:
    origin = typing.get_origin(annotation)
    if origin is typing.Union or origin is types.UnionType:
        members = [a for a in typing.get_args(annotation) if a is not type(None)]
        if len(members) == len(typing.get_args(annotation)) - 1:
            if len(members) == 1:
                return optional(_kind_of(members[0], where))
        raise TypeError(f"{where}: unsupported field annotation {annotation!r}")
    base = origin if origin is not None else annotation
    kind = _PLAIN_KINDS.get(base)
    if kind is not None:
        return kind
    if isinstance(base, type) and (issubclass(base, Record) or issubclass(base, enum.Enum)):
        return exact(base)
    raise TypeError(f"{where}: unsupported field annotation {annotation!r}")


def _build(cls: type, frozen: bool) -> Any:
    where = f"{cls.__module__}.{cls.__qualname__}"
    annotations = typing.get_type_hints(cls)
    fields: list[Field] = []
    for name in cls.__dict__.get("__annotations__", {}):
        annotation = annotations[name]
        if typing.get_origin(annotation) is typing.ClassVar:
            continue
        default = cls.__dict__.get(name, REQUIRED)
        fields.append(Field(name, _kind_of(annotation, f"{where}.{name}"), default))
    names = {f.name for f in fields}
    skip = {"__dict__", "__weakref__", "__annotations__", "__module__", "__qualname__", "__doc__"}
    namespace = {k: v for k, v in cls.__dict__.items() if k not in names and k not in skip}
    built = make_record(
        cls.__name__, cls.__module__, fields, frozen=frozen, doc=cls.__doc__, namespace=namespace
    )
    built.__qualname__ = cls.__qualname__
    built.__annotations__ = dict(cls.__dict__.get("__annotations__", {}))
    for value in namespace.values():
        fn = value.fget if isinstance(value, property) else value
        if isinstance(fn, types.FunctionType) and fn.__qualname__.startswith(
            cls.__qualname__ + "."
        ):
            fn.__qualname__ = built.__qualname__ + fn.__qualname__[len(cls.__qualname__) :]
    return built


@overload
def record[T](cls: type[T], /) -> type[T]: ...


@overload
def record[T](*, frozen: bool = False) -> Callable[[type[T]], type[T]]: ...


@dataclass_transform(eq_default=True, field_specifiers=(field,))
def record(cls: Any = None, /, *, frozen: bool = False) -> Any:
    """Turn an annotated class into a record class with checked fields."""
    if cls is None:
        return lambda inner: _build(inner, frozen)
    return _build(cls, frozen)
