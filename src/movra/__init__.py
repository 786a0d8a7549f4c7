"""Localization files: read, write, convert, regenerate, and a translation memory.

``movra.__version__`` is the version of the installed distribution.
"""

# True for type checkers only; the typing module is not loaded for this.
TYPE_CHECKING = False
if TYPE_CHECKING:
    # What the lazy resolution below hands out: at run time nothing is imported until
    # a name is first asked for.
    from movra import async_ as async_
    from movra import convert as convert
    from movra import database as database
    from movra import db as db
    from movra import export as export
    from movra import exporters as exporters
    from movra import io as io
    from movra import messages as messages
    from movra import office as office
    from movra import parse as parse
    from movra import parsers as parsers
    from movra import placeholders as placeholders
    from movra import quick_parse as quick_parse
    from movra import stream as stream
    from movra import types as types
    from movra import write as write
    from movra.data.structure import AdjacentContext as AdjacentContext
    from movra.data.structure import BaseStructure as BaseStructure
    from movra.data.structure import CodePart as CodePart
    from movra.data.structure import Comment as Comment
    from movra.data.structure import ConversionStats as ConversionStats
    from movra.data.structure import Data as Data
    from movra.data.structure import Meta as Meta
    from movra.data.structure import Origin as Origin
    from movra.data.structure import Plural as Plural
    from movra.data.structure import PluralCategory as PluralCategory
    from movra.data.structure import SegmentPart as SegmentPart
    from movra.data.structure import StreamingStructure as StreamingStructure
    from movra.data.structure import Tags as Tags
    from movra.data.structure import TargetData as TargetData
    from movra.data.structure import TargetTags as TargetTags
    from movra.data.structure import TextPart as TextPart
    from movra.data.structure import TranslationStatus as TranslationStatus
    from movra.data.tag_types import TieData as TieData
    from movra.data.tag_types import TieType as TieType
    from movra.logic import MatchResult as MatchResult
    from movra.logic import Movra as Movra

    __version__: str
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    from movra._api import get_attribute

    return get_attribute(name)


def __dir__() -> list[str]:
    from movra._api import public_dir

    return public_dir()
