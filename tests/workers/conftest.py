"""Worker tests import the embedded worker texts straight from texts/workers."""

import os
import sys

import pytest

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORKERS = os.path.join(ROOT, "texts", "workers")
if WORKERS not in sys.path:
    sys.path.insert(0, WORKERS)
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@pytest.fixture(scope="session")
def ra():
    import reference_analysis
    return reference_analysis
