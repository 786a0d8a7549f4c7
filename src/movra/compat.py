"""String enumerations and the record machinery shared by the document model.

Record classes are built by the compiled module ``movra._records``: calling a
class binds, checks (and, for float fields, converts) its arguments in declared
order, assignments are checked the same way, and fields are stored in plain
slots, so reading a field is an ordinary slot read. ``record_fields`` and
``record_to_dict`` give generic code the field names in declared order and a
recursive field-to-value mapping.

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
import types
import typing
import uuid
from collections.abc import Callable, Iterable, Mapping
from dataclasses import FrozenInstanceError
from typing import Any, dataclass_transform, overload

import movra._records as _records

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


# A longer enumeration (the language codes) is listed by its first values only.
_LISTED_VALUES = 20


class StrEnum(str, enum.Enum):  # noqa: UP042 - the bases are fixed: text, then Enum
    """Base of the package's string enumerations: a member is its value text."""

    def __str__(self) -> str:
        return self._value_  # type: ignore[no-any-return]

    @classmethod
    def _missing_(cls, value: object) -> None:
        # Named by value, not by member name; the refusal lists what is accepted.
        values = [member.value for member in cls]
        shown = ", ".join(repr(v) for v in values[:_LISTED_VALUES])
        if len(values) > _LISTED_VALUES:
            shown += f" and {len(values) - _LISTED_VALUES} more"
        raise ValueError(f"{value!r} is not a valid {cls.__qualname__}; valid values: {shown}")


# ---------------------------------------------------------------------------
# Field kinds


class Kind:
    """What a field accepts.

    ``check`` is "instance" (an instance of ``cls``, subclasses included),
    "exact" (an object whose class is ``cls``), "float" (a float, or a real
    number stored as one) or None (anything); ``label`` names the kind in the
    type errors.
    """

    __slots__ = ("label", "check", "cls", "optional")

    def __init__(
        self, label: str, check: str | None, cls: type | None = None, *, optional: bool = False
    ) -> None:
        self.label = label
        self.check = check
        self.cls = cls
        self.optional = optional

    def __repr__(self) -> str:
        return f"Kind({self.label!r})"


STR = Kind("str", "instance", str)
INT = Kind("int", "instance", int)
BOOL = Kind("bool", "exact", bool)
DICT = Kind("dict", "instance", dict)
LIST = Kind("list", "instance", list)
TUPLE = Kind("tuple", "instance", tuple)
FLOAT = Kind("float", "float", float)
UUID = Kind("uuid.UUID", "instance", uuid.UUID)
ANY = Kind("object", None)


def exact(cls: type) -> Kind:
    """A field that holds an instance (or member) of exactly ``cls``."""
    return Kind(f"{cls.__module__}.{cls.__qualname__}", "exact", cls)


def optional(kind: Kind) -> Kind:
    """``kind`` or none."""
    if kind.optional or kind.check is None:
        return kind
    return Kind(kind.label + " or None", kind.check, kind.cls, optional=True)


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


class Field:
    __slots__ = ("name", "kind", "default")

    def __init__(self, name: str, kind: Kind, default: Any = REQUIRED) -> None:
        self.name = name
        self.kind = kind
        self.default = default


# ---------------------------------------------------------------------------
# Records

Record = _records.Record
"""Common base of every record class; classes that extend a record class cannot be instantiated."""

_type_name = _records.type_name


def is_record(obj: object) -> bool:
    """True for a record instance (a record class does not count)."""
    return isinstance(obj, Record)


def record_fields(obj: object) -> tuple[str, ...]:
    """Field names of a record or record class, in declared order."""
    cls = obj if isinstance(obj, type) else type(obj)
    if not issubclass(cls, Record):
        raise TypeError(f"record expected; got {_type_name(obj)}")
    return cls.__record_fields__  # type: ignore[attr-defined,no-any-return]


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
    return {name: _convert_value(getattr(record, name)) for name in record.__record_fields__}  # type: ignore[attr-defined]


# Refused as field names, besides keywords and names that are no identifiers.
_RESERVED_NAMES = frozenset(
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
_RESERVED_SLOT = re.compile(r"_[CDFL]\d+")

_REQUIRED_MODE, _CONSTANT_MODE, _FACTORY_MODE = 0, 1, 2


def make_record(
    name: str,
    module: str,
    fields: Iterable[Field],
    *,
    frozen: bool = False,
    doc: str | None = None,
    namespace: Mapping[str, Any] | None = None,
    base: type | None = None,
) -> type:
    """Build a record class with fixed slots and checked fields.

    ``namespace`` adds methods and properties to the class body. With ``base``,
    a record class, the new class extends it: the base's fields come first, in
    their order, then ``fields``; both are frozen or neither.
    """
    fields = tuple(fields)
    if base is not None:
        if not (isinstance(base, type) and issubclass(base, Record) and base is not Record):
            raise TypeError(f"{name}: a record class can only extend a record class")
        if base.__record_frozen__ != frozen:  # type: ignore[attr-defined]
            raise ValueError(
                f"{name} and its base {base.__qualname__} must both be frozen or neither"
            )
        fields = base.__record_field_specs__ + fields  # type: ignore[attr-defined]
    names = tuple(f.name for f in fields)
    if len(set(names)) != len(names):
        raise ValueError(f"duplicate field name in {name}")
    for n in names:
        if (
            not isinstance(n, str)
            or not n.isidentifier()
            or keyword.iskeyword(n)
            or n in _RESERVED_NAMES
            or _RESERVED_SLOT.fullmatch(n)
        ):
            raise ValueError(f"field name {n!r} cannot be used in {name}")
    seen_default = False
    spec: list[tuple[Any, ...]] = []
    for f in fields:
        kind = f.kind
        if f.default is REQUIRED:
            if seen_default:
                raise ValueError(
                    f"required field {f.name!r} follows a field with a default in {name}"
                )
            mode, default = _REQUIRED_MODE, None
        elif isinstance(f.default, _Factory):
            seen_default = True
            mode, default = _FACTORY_MODE, f.default.make
        else:
            seen_default = True
            if isinstance(f.default, list | dict | set | bytearray):
                raise ValueError(
                    f"mutable default for field {f.name!r} in {name}: use a factory default"
                )
            mode, default = _CONSTANT_MODE, f.default
        spec.append((f.name, kind.label, kind.check, kind.cls, kind.optional, mode, default))

    namespace = namespace or {}
    for key in namespace:
        # A field is read from its slot, also by the native codec: nothing may stand in for it.
        if key in names:
            raise ValueError(f"{key!r} is a field of {name} and cannot be redefined")
    cls: type = _records.build(name, module, tuple(spec), frozen, FrozenInstanceError, base)
    type.__setattr__(cls, "__doc__", doc)
    type.__setattr__(cls, "__record_field_specs__", fields)
    for key, value in namespace.items():
        type.__setattr__(cls, key, value)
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
    uuid.UUID: UUID,
    object: ANY,
    Any: ANY,
    # A lazily read sequence: what it yields is the consumer's to check.
    Iterable: ANY,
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


def _record_base(cls: type) -> type | None:
    bases = [b for b in cls.__bases__ if b is not object]
    records = [b for b in bases if issubclass(b, Record)]
    if not records:
        return None
    if len(bases) != 1 or records[0] is Record:
        raise TypeError(f"{cls.__qualname__}: a record class extends at most one record class")
    return records[0]


def _build(cls: type, frozen: bool) -> Any:
    where = f"{cls.__module__}.{cls.__qualname__}"
    base = _record_base(cls)
    annotations = typing.get_type_hints(cls)
    fields: list[Field] = []
    for name in cls.__dict__.get("__annotations__", {}):
        annotation = annotations[name]
        if typing.get_origin(annotation) is typing.ClassVar:
            continue
        default = cls.__dict__.get(name, REQUIRED)
        fields.append(Field(name, _kind_of(annotation, f"{where}.{name}"), default))
    names = {f.name for f in fields}
    if base is not None:
        names |= set(base.__record_fields__)  # type: ignore[attr-defined]
    skip = {"__dict__", "__weakref__", "__annotations__", "__module__", "__qualname__", "__doc__"}
    namespace = {k: v for k, v in cls.__dict__.items() if k not in names and k not in skip}
    built = make_record(
        cls.__name__,
        cls.__module__,
        fields,
        frozen=frozen,
        doc=cls.__doc__,
        namespace=namespace,
        base=base,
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


def deferred_imports(
    module_name: str, homes: Mapping[str, tuple[str, str | None]]
) -> Callable[[str], object]:
    """A module ``__getattr__`` for names the module imports only where it uses them.

    ``homes`` maps each name to (module, attribute); attribute None binds what
    ``import module`` binds (the top package of a dotted name). The name is imported at
    first read, so it stays readable as an attribute.
    """

    def __getattr__(name: str) -> object:
        home = homes.get(name)
        if home is None:
            raise AttributeError(f"module {module_name!r} has no attribute {name!r}")
        from importlib import import_module

        module = import_module(home[0])
        if home[1] is None:
            return import_module(home[0].partition(".")[0])
        return getattr(module, home[1])

    return __getattr__
