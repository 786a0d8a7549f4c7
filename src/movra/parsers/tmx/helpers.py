"""Tie types of the TMX inline code elements."""

from __future__ import annotations

from collections.abc import Mapping
from types import MappingProxyType

from movra.data.tag_types import TieType

__all__ = ["TMX_TAG_MAP"]

# Containers (hi, sub) are not listed: each becomes an opening and a closing code.
TMX_TAG_MAP: Mapping[str, TieType] = MappingProxyType(
    {
        "bpt": TieType.CUSTOM_OPEN,
        "ept": TieType.CUSTOM_CLOSE,
        "ph": TieType.CUSTOM_STANDALONE,
        "it": TieType.CUSTOM_STANDALONE,
        "ut": TieType.CUSTOM_STANDALONE,
        "x": TieType.CUSTOM_STANDALONE,
    }
)
