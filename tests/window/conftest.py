"""The window tests' temporary files, development-host homes included, go into a
private folder removed when the test process ends."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_temp  # noqa: E402

private_temp.use_private_temp()
