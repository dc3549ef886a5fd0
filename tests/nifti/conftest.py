"""The Python tests' map oracle within reach of these too: from oracle import expected_map."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python" / "tests"))
