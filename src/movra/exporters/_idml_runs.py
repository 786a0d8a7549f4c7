"""How the IDML writer puts a translated text into the runs of one paragraph.

The reader reads a paragraph as the text of its runs' Content elements with a line
feed for each Br, trimmed. A translation goes back the same way: each of its line
feeds takes the place of a Br between the paragraph's texts, in order, and the text
between two line feeds goes into the Content elements between the two Br. A Br before
or after all the paragraph's text is left in place. A Br left without a line feed is
removed; a line feed left without a Br becomes a new Br. Once written, the paragraph
must read back as the translation; when the runs cannot carry it that way, their Br
are rebuilt from the translation's line feeds. No text is dropped either way.
"""

from __future__ import annotations

import copy
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from movra.parsers.idml import extraction as _reader

# A piece: the style of its range (None outside), its text, and optionally the number
# of the source range it came from.
_Piece = tuple[str | None, str] | tuple[str | None, str, int | None]

_CONTENT = "Content"
_STYLE_ATTRIBUTE = _reader._STYLE_ATTRIBUTE
_NO_CHARACTER_STYLE = _reader._NO_CHARACTER_STYLE
_BREAK = "Br"
_RUN = "CharacterStyleRange"
_PROPERTIES = "Properties"
_ANY_CONTENT = "{*}" + _CONTENT
_ANY_BREAK = "{*}" + _BREAK
_NAMESPACED_BREAK = "}" + _BREAK


def _own_contents(run: Any) -> list[Any]:
    """The run's Content elements, without those of paragraphs nested in it."""
    return _reader._own_nodes(run, _ANY_CONTENT)


def _own_nodes(run: Any) -> list[Any]:
    """The run's Content and Br elements in document order, nested paragraphs' left out."""
    return _reader._own_nodes(run, _ANY_CONTENT, _ANY_BREAK)


def _is_break(node: Any) -> bool:
    return _reader._local(node.tag) == _BREAK


def _as_runs(char_ranges: list[Any]) -> list[_reader._Run]:
    runs = []
    for element in char_ranges:
        run = _reader._Run(element)
        run.nodes = _own_nodes(element)
        run.contents = [node for node in run.nodes if not _is_break(node)]
        # As the reader reads them: a line feed for each Br.
        run.pieces = [
            "\n" if _is_break(node) else node.text
            for node in run.nodes
            if _is_break(node) or node.text
        ]
        runs.append(run)
    return runs


def _holds_text(run: _reader._Run) -> bool:
    for content in run.contents:
        text = content.text
        if text and text.strip():
            return True
    return False


def _has_text(content: Any) -> bool:
    text = content.text
    return bool(text and text.strip())


def _sibling(node: Any, local: str) -> Any:
    """A new element named `local` in the namespace of `node`."""
    namespace, brace, _ = node.tag.rpartition("}")
    return node.makeelement(namespace + brace + local, {})


def _remove(node: Any) -> None:
    """Remove `node`, its trailing text kept in place."""
    parent = node.getparent()
    tail = node.tail
    if tail:
        previous = node.getprevious()
        if previous is not None:
            previous.tail = (previous.tail or "") + tail
        else:
            parent.text = (parent.text or "") + tail
    parent.remove(node)


def _write_lines(receiver: Any, text: str) -> None:
    """`receiver` gets `text`; each line feed in it becomes a Br and a Content after it."""
    lines = text.split("\n")
    receiver.text = lines[0]
    anchor = receiver
    for line in lines[1:]:
        line_break = _sibling(receiver, _BREAK)
        anchor.addnext(line_break)
        content = _sibling(receiver, _CONTENT)
        content.text = line
        line_break.addnext(content)
        anchor = content


def _break_kinds(groups: Sequence[Sequence[Any]]) -> list[list[str]]:
    """Per node: "" for a Content, "inner" for a Br between texts, "lead"/"trail" for one
    before/after all text."""
    breaks = []
    # Where the text begins and ends: a Br before the first text leads, after the last trails.
    first = last = -1
    position = 0
    for group in groups:
        for node in group:
            is_break = _is_break_tag(node.tag)
            breaks.append(is_break)
            if not is_break:
                text = node.text
                if text and text.strip():
                    if first < 0:
                        first = position
                    last = position
            position += 1
    if True not in breaks:
        return [[""] * len(group) for group in groups]
    if first < 0:
        first = position
    result = []
    position = 0
    for group in groups:
        kinds = []
        for _ in group:
            kinds.append(
                ""
                if not breaks[position]
                else "lead"
                if position < first
                else "trail"
                if position > last
                else "inner"
            )
            position += 1
        result.append(kinds)
    return result


def _is_break_tag(tag: str) -> bool:
    """Whether an element tag's local name is Br."""
    return tag == _BREAK or tag.endswith(_NAMESPACED_BREAK)


def _write_text(owner: Any, nodes: list[Any], kinds: list[str], text: str) -> list[Any] | None:
    """Write `text` into `nodes` (one run's, or a paragraph's), line feeds onto inner Br.

    Where no Br is moved or made, the nodes as they stand after writing come back (a
    Content appended to `owner` last), else None.
    """
    if "\n" not in text and "inner" not in kinds and "lead" not in kinds:
        return _write_line(owner, nodes, kinds, text)
    breaks = [node for node, kind in zip(nodes, kinds, strict=True) if kind == "inner"]
    segments = text.split("\n")
    kept = min(len(segments) - 1, len(breaks))
    segments = segments[:kept] + ["\n".join(segments[kept:])]
    for line_break in breaks[kept:]:
        _remove(line_break)
    dropped = breaks[kept:]
    # Regions: the Content elements before the first kept Br, between two, after the last.
    regions: list[list[Any]] = [[]]
    openers: list[Any] = [None]
    leads: list[Any] = [None]
    for node, kind in zip(nodes, kinds, strict=True):
        if kind == "inner":
            if any(node is line_break for line_break in dropped):
                continue
            regions.append([])
            openers.append(node)
            leads.append(None)
        elif kind == "lead":
            # Text written before a leading Br would put a line feed into the text.
            leads[-1] = node
            regions[-1] = []
        elif kind == "":
            regions[-1].append(node)
    for region, opener, lead, segment in zip(regions, openers, leads, segments, strict=True):
        receiver = next((node for node in region if _has_text(node)), None)
        if receiver is None and region:
            receiver = region[0]
        for node in region:
            if node is not receiver:
                node.text = ""
        if receiver is None:
            if not segment:
                continue
            receiver = _sibling(owner, _CONTENT)
            if lead is not None:
                lead.addnext(receiver)
            elif opener is not None:
                opener.addnext(receiver)
            elif kept:
                breaks[0].addprevious(receiver)
            else:
                owner.append(receiver)
        _write_lines(receiver, segment)
    return None


def _write_line(owner: Any, nodes: list[Any], kinds: list[str], text: str) -> list[Any]:
    """`_write_text` of a text without line feeds into nodes without a leading or inner Br:
    one region, its first Content with text (else its first Content) the receiver."""
    receiver = None
    first = None
    for node, kind in zip(nodes, kinds, strict=True):
        if kind:
            continue
        if first is None:
            first = node
        held = node.text
        if held and held.strip():
            receiver = node
            break
    if receiver is None:
        receiver = first
    for node, kind in zip(nodes, kinds, strict=True):
        if not kind and node is not receiver:
            node.text = ""
    if receiver is None:
        if not text:
            return nodes
        receiver = _sibling(owner, _CONTENT)
        owner.append(receiver)
        receiver.text = text
        return [*nodes, receiver]
    receiver.text = text
    return nodes


def _has_breaks(kinds: Iterable[Iterable[str]], texts: Iterable[str]) -> bool:
    """Whether line breaks are in play (a Br has a kind, a Content none); without them
    each run reads back as its text."""
    return any("\n" in text for text in texts) or any(any(group) for group in kinds)


def _reads_as(element: Any) -> str:
    paragraph = _reader._paragraphs(element)[-1]
    return "".join(run.text for run in paragraph.runs).strip()


def _rebuild(runs: Sequence[_reader._Run], texts: Sequence[str]) -> None:
    """Each run's text written with a Br per line feed, its Br between texts removed.

    A Br before or after all the text stays: those of runs before the first run with
    text or after the last one, those before the first Content of the first such run,
    which gets its text in that Content, and those after the last Content of the last.
    """
    filled = [i for i, text in enumerate(texts) if text.strip()]
    first, last = (filled[0], filled[-1]) if filled else (len(runs), -1)
    for i, (run, text) in enumerate(zip(runs, texts, strict=True)):
        nodes = _own_nodes(run.element)
        contents = [node for node in nodes if not _is_break(node)]
        seen = 0
        for node in nodes:
            if not _is_break(node):
                seen += 1
                continue
            outer = (
                i < first
                or i > last
                or (i == first and seen == 0)
                or (i == last and contents and seen == len(contents))
            )
            if not outer:
                _remove(node)
        for content in contents:
            content.text = ""
        if not text:
            continue
        if contents:
            receiver = contents[0]
        else:
            receiver = _sibling(run.element, _CONTENT)
            run.element.append(receiver)
        _write_lines(receiver, text)


def _write_runs(
    paragraph: Any,
    runs: Sequence[_reader._Run],
    texts: Sequence[str],
    kept: Sequence[bool] | None = None,
) -> None:
    """Each run gets its text, line feeds onto its Br; checked against what the reader sees.

    A run `kept` marks is left as it stands (its text is the one it holds).
    """
    groups = [run.nodes for run in runs]
    kinds = _break_kinds(groups)
    written: list[list[Any]] | None = []
    for i, (run, nodes, run_kinds, text) in enumerate(zip(runs, groups, kinds, texts, strict=True)):
        if kept is not None and kept[i]:
            if written is not None:
                written.append(nodes)
            continue
        after = _write_text(run.element, nodes, run_kinds, text)
        if after is None:
            written = None
        elif written is not None:
            written.append(after)
    if paragraph is not None and _has_breaks(kinds, texts):
        # Where no Br moved, the runs' nodes are those the reader would walk again.
        readback = _reads_as(paragraph) if written is None else _nodes_text(written)
        if readback != "".join(texts).strip():
            _rebuild(runs, texts)


def _nodes_text(groups: Iterable[Iterable[Any]]) -> str:
    """What the reader reads in these Content and Br nodes, trimmed."""
    pieces = []
    for group in groups:
        for node in group:
            if _is_break_tag(node.tag):
                pieces.append("\n")
            else:
                text = node.text
                if text:
                    pieces.append(text)
    return "".join(pieces).strip()


def _distribute(runs: list[_reader._Run], text: str, paragraph: Any = None) -> None:  # noqa: ARG001
    """The whole text goes over the paragraph's runs as one sequence of Content and Br.

    Each line runs from the first Content of its stretch that holds text, else the first
    one of that stretch; every other Content is emptied. Only runs with Content receive.
    A paragraph that reads as `text` already is left as it stands.
    """
    if text == "".join(run.text for run in runs).strip():
        # The paragraph reads as the text already: each range keeps its own.
        return
    groups = [run.nodes for run in runs]
    nodes = [node for group in groups for node in group]
    kinds = [kind for group_kinds in _break_kinds(groups) for kind in group_kinds]
    owners = [run for run in runs if run.contents]
    if not owners:
        return
    # Over the whole paragraph the first line starts after every leading Br and the last
    # ends before every trailing one, so the paragraph reads back as `text`.
    _write_text(owners[0].element, nodes, kinds, text)


def _replace_with_tagged_texts(
    runs: list[_reader._Run],
    range_texts: Mapping[str, str],
    plain_text: str | None,
    paragraph: Any = None,
) -> None:
    """Each run gets the text of its style, the first plain one the outside text."""
    texts = []
    for run in runs:
        style = _reader._run_style(run.element)
        if style in range_texts:
            texts.append(range_texts[style])
        elif plain_text is not None and _reader._is_plain_style(style) and run.contents:
            texts.append(plain_text)
            plain_text = None
        else:
            texts.append("")
    _write_runs(paragraph, runs, texts)


def _replace_with_pieces(
    runs: list[_reader._Run], pieces: Iterable[_Piece], paragraph: Any = None
) -> None:
    """Each piece goes to the next run of its kind, keeping the order of the translation.

    A piece takes the first run at or after the last one filled whose style matches
    (a plain run for a piece outside every range), among the runs whose own Content
    holds text, else among those with a Content of their own. Without one it joins the
    last run filled, or the first run with text. A piece outside every range goes to a
    plain run and does not pass over a run with text of another style to reach one: it
    joins the last run filled when that is plain, else it goes into a new range of the
    paragraph's plain formatting, after the last run filled, or before the run with text
    when none is filled yet (a translation that begins before the source's first, styled,
    run). Runs of one style that get the text they hold are left as they stand.
    """
    with_text = []
    with_content = []
    styles = []
    plain = []
    # The runs the reader made a pair of codes of, in its order.
    numbered = []
    range_styles = _reader._range_styles(runs)
    for i, run in enumerate(runs):
        # The texts read from the run's Content (and a line feed per Br), not changed since.
        holds = False
        for held in run.pieces:
            if held.strip():
                holds = True
                break
        with_text.append(holds)
        with_content.append(bool(run.contents))
        run_style = range_styles[i]
        styles.append(run_style)
        is_plain = not run_style
        plain.append(is_plain)
        if run.pieces and not is_plain:
            numbered.append(i)

    def matching(style: str | None, start: int) -> int | None:
        for pool in (with_text, with_content):
            for i in range(start, len(runs)):
                if pool[i] and (styles[i] == style or (style is None and plain[i])):
                    return i
        return None

    first = next((i for i, ok in enumerate(with_text) if ok), None)
    if first is None:
        first = next((i for i, ok in enumerate(with_content) if ok), None)
    texts: dict[int, list[str]] = {}
    # New ranges of the paragraph's plain formatting, by the run they stand before (0)
    # or after (1).
    added: dict[tuple[int, int], list[str]] = {}
    last: int | None = None
    last_added: tuple[int, int] | None = None
    # Where the search for the next piece's run begins.
    resume = 0
    for piece in pieces:
        style, text = piece[0], piece[1]
        number = piece[2] if len(piece) > 2 else None  # type: ignore[misc]
        chosen: int | None
        if style is not None and number is not None and number < len(numbered):
            chosen = numbered[number]
        elif style is not None:
            chosen = matching(style, resume)
            if chosen is None and last_added is not None:
                added[last_added].append(text)  # type: ignore[arg-type]
                continue
            if chosen is None:
                chosen = last if last is not None else first
        else:
            chosen = matching(None, resume)
            low = resume + 1 if last_added is None and last is not None else resume
            passed = None
            if chosen is not None:
                passed = next((i for i in range(low, chosen) if with_text[i]), None)
            if chosen is None or passed is not None:
                # No plain run with text before the next run with text of another style:
                # a plain one holding anything there, else the fallbacks below.
                bound = len(runs) if passed is None else passed
                chosen = next(
                    (
                        i
                        for i in range(low, bound)
                        if plain[i] and (with_content[i] or runs[i].pieces)
                    ),
                    None,
                )
            if chosen is None:
                key: tuple[int, int] | None = last_added
                if key is None and last is not None:
                    if plain[last]:
                        chosen = last
                    else:
                        key = (last, 1)
                elif key is None:
                    anchor = passed if passed is not None else first
                    if anchor is None:
                        continue
                    if plain[anchor]:
                        chosen = anchor
                    else:
                        key = (anchor, 0)
                if key is not None:
                    added.setdefault(key, []).append(text)  # type: ignore[arg-type]
                    last_added = key
                    resume = key[0] + key[1]
                    continue
        if chosen is None:
            continue
        texts.setdefault(chosen, []).append(text)  # type: ignore[arg-type]
        last = resume = chosen
        last_added = None
    written = ["".join(texts.get(i, ())) for i in range(len(runs))]
    kept = _kept_stretches(runs, styles, written, trimmed=not added)
    if added:
        runs, written, kept = _with_plain_ranges(runs, styles, with_text, added, written, kept)
    _write_runs(paragraph, runs, written, kept)


def _with_plain_ranges(
    runs: Sequence[_reader._Run],
    styles: Sequence[str],
    with_text: Sequence[bool],
    added: Mapping[tuple[int, int], list[str]],
    texts: Sequence[str],
    kept: Sequence[bool],
) -> tuple[list[_reader._Run], list[str], list[bool]]:
    """The runs with the new plain ranges in place, in the tree and in the lists.

    A new range has the attributes and Properties of the paragraph's first plain run with
    text (whose formatting the reader takes as the paragraph's plain text), else no
    character style and nothing else."""
    template = next(
        (
            run.element
            for run, style, holds in zip(runs, styles, with_text, strict=True)
            if not style and holds
        ),
        None,
    )
    all_runs: list[_reader._Run] = []
    all_texts: list[str] = []
    all_kept: list[bool] = []
    for i, run in enumerate(runs):
        for side in (0, 1):
            if side == 1:
                all_runs.append(run)
                all_texts.append(texts[i])
                all_kept.append(kept[i])
            pieces = added.get((i, side))
            if pieces is None:
                continue
            element = _plain_range(run.element, template)
            if side == 0:
                run.element.addprevious(element)
            else:
                run.element.addnext(element)
            all_runs.append(_reader._Run(element))
            all_texts.append("".join(pieces))
            all_kept.append(False)
    return all_runs, all_texts, all_kept


def _plain_range(anchor: Any, template: Any) -> Any:
    """A new, empty range beside `anchor` with the formatting of `template` (a run), or
    with no character style when there is none."""
    if template is None:
        namespace, brace, _ = anchor.tag.rpartition("}")
        return anchor.makeelement(namespace + brace + _RUN, {_STYLE_ATTRIBUTE: _NO_CHARACTER_STYLE})
    element = anchor.makeelement(template.tag, dict(template.attrib))
    for child in template:
        if isinstance(child.tag, str) and _reader._local(child.tag) == _PROPERTIES:
            element.append(copy.deepcopy(child))
    return element


def _kept_stretches(
    runs: Sequence[_reader._Run], styles: Sequence[str], texts: list[str], *, trimmed: bool
) -> list[bool]:
    """Per run, whether it stays as it stands: neighbouring runs that read with one style
    (ranges of one formatting, which the reader joins) and are to get the text they hold
    together keep each its own text. The text is compared trimmed where the stretch
    begins or ends the paragraph's text, as the reader trims it, and nothing is to be
    written before or after it; `texts` gets the runs' own texts for the runs kept."""
    held = [run.text for run in runs]
    filled = [i for i, text in enumerate(held) if text.strip()]
    first, last = (filled[0], filled[-1]) if filled else (len(runs), -1)
    kept = [False] * len(runs)
    start = 0
    while start < len(runs):
        end = start + 1
        while end < len(runs) and styles[end] == styles[start]:
            end += 1
        old = "".join(held[start:end])
        if trimmed and start <= first and not any(texts[:start]):
            old = old.lstrip()
        if trimmed and end - 1 >= last and not any(texts[end:]):
            old = old.rstrip()
        if "".join(texts[start:end]) == old:
            for i in range(start, end):
                kept[i] = True
                texts[i] = held[i]
        start = end
    return kept
