"""Every recipe under examples/ runs as a user would run it, against the bundled samples."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import movra
from tests.db.conftest import database_uri, pg_uri  # noqa: F401  (fixtures)

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
RECIPES = sorted(p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_"))
NEEDS_DATABASE = {"translation_memory.py"}


def run_recipe(name: str, out: Path, **env: str) -> subprocess.CompletedProcess[str]:
    environment = {**os.environ, **env}
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "src"), *filter(None, [environment.get("PYTHONPATH")])]
    )
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), str(out)],
        cwd=out,
        env=environment,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


def samples_state() -> dict[str, tuple[int, int]]:
    return {
        p.name: (p.stat().st_size, p.stat().st_mtime_ns) for p in (EXAMPLES / "samples").iterdir()
    }


@pytest.mark.parametrize("name", sorted(set(RECIPES) - NEEDS_DATABASE))
def test_recipe_runs(name: str, tmp_path: Path) -> None:
    before = samples_state()
    result = run_recipe(name, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip(), f"{name} printed nothing"
    # Recipes write into the directory they are given, never beside the samples.
    assert samples_state() == before


def test_memory_recipe_runs(database_uri: str, tmp_path: Path) -> None:  # noqa: F811
    result = run_recipe("translation_memory.py", tmp_path, MOVRA_PG_URI=database_uri)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "'Hello, {user}!': exact 1.00 'Hallo, {user}!'" in result.stdout
    assert "'Terms and conditions': fuzzy" in result.stdout


def test_regenerated_files_hold_the_translations(tmp_path: Path) -> None:
    result = run_recipe("fill_and_regenerate.py", tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    po = (tmp_path / "app.de.po").read_text(encoding="utf-8")
    assert 'msgstr "Hallo, %(name)s!"' in po
    assert 'msgstr[1] "%d Dateien wurden gespeichert."' in po
    assert po.startswith("# Messages of a small application.\n")
    if shutil.which("msgfmt"):
        check = subprocess.run(
            ["msgfmt", "--check", "-o", os.devnull, str(tmp_path / "app.de.po")],
            capture_output=True,
            text=True,
            check=False,
        )
        assert check.returncode == 0, check.stderr
    assert '"greeting": "Hallo, {name}!"' in (tmp_path / "app.de.json").read_text(encoding="utf-8")
    assert "delete,Delete,Löschen" in (tmp_path / "terms.de.csv").read_text(encoding="utf-8")
    assert "<target" in (tmp_path / "strings.es.xlf").read_text(encoding="utf-8")
    # The letter's formatted words keep their run: the translation holds its tokens.
    letter = movra.parse.docx(str(tmp_path / "letter.de.docx"), "de", progress=False)
    assert [data.source for data in letter.data.values()] == [
        "Quartalsbrief",
        "Vielen Dank für {MOVRA_P1}Ihre Bestellung{MOVRA_P2}.",
        "Wir versenden sie am Montag.",
    ]


def readme_blocks() -> list[tuple[str, str]]:
    """(example file, code) of each python block of the README under a link to an example."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = []
    name = ""
    for piece in re.split(r"^```", text, flags=re.M)[1::2]:
        language, _, code = piece.partition("\n")
        if language.strip() != "python":
            continue
        before = text[: text.index("```" + piece)]
        links = re.findall(r"\(examples/(\w+\.py)\)", before)
        name = links[-1] if links else ""
        blocks.append((name, code))
    return blocks


def test_readme_recipes_come_from_the_examples() -> None:
    blocks = readme_blocks()
    assert blocks
    for name, code in blocks:
        assert name, f"a README block names no example:\n{code}"
        assert code in (EXAMPLES / name).read_text(encoding="utf-8"), (
            f"this README block is not in examples/{name}:\n{code}"
        )
    # Every recipe is shown.
    assert {name for name, _ in blocks} == set(RECIPES) - {"demo.py"}
