"""Where the recipes read and write: the bundled samples, and a scratch directory.

The directory is the first command-line argument, else a new temporary one.
"""

import sys
import tempfile
from pathlib import Path

SAMPLES = Path(__file__).resolve().parent / "samples"
OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="movra-examples-"))
OUT.mkdir(parents=True, exist_ok=True)
