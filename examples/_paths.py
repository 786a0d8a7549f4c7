"""Where the recipes read and write: the bundled samples, and a scratch directory.

The directory is the first command-line argument, else a new temporary one, named on
standard error.
"""

import sys
import tempfile
from pathlib import Path

SAMPLES = Path(__file__).resolve().parent / "samples"
if len(sys.argv) > 1:
    OUT = Path(sys.argv[1])
    OUT.mkdir(parents=True, exist_ok=True)
else:
    OUT = Path(tempfile.mkdtemp(prefix="movra-examples-"))
    print(f"writing into {OUT}", file=sys.stderr)
