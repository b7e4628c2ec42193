"""Puts the simulated hub's generator on the module path."""

import os
import sys

_HERE = os.path.join(os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__),
                                                                                      "..", "..")),
                     "devhost", "components")
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
