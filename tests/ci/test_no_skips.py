"""CI's check that nothing skipped, on small ctest reports of its own."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci"))
from no_skips import skipped_tests  # noqa: E402


def report(tmp_path, *cases):
    body = "".join('<testcase name="%s" status="%s"><system-out>%s</system-out></testcase>' % c for c in cases)
    path = tmp_path / "report.xml"
    path.write_text('<?xml version="1.0"?><testsuite>%s</testsuite>' % body)
    return str(path)


@pytest.mark.parametrize("case, found", [
    (("unit.Passes", "run", "[  PASSED  ] 1 test."), []),
    (("GuiWindowTest.Opens", "notrun", "no X display"), ["GuiWindowTest.Opens: did not run"]),
    (("asan.unit", "run", "[  SKIPPED ] GuiWindowTest.Opens"), ["asan.unit: skipped a test"]),
    (("e2e.test_soak", "run", "3 passed, 1 skipped in 2.1s"), ["e2e.test_soak: skipped a test"]),
    (("e2e.test_names", "run", "test_skipped_name passed; 12 passed in 1s"), []),
    (("wine.pipe_security", "notrun", ""), []),
])
def test_a_skip_anywhere_is_found_and_only_allowed_names_pass(tmp_path, case, found):
    assert skipped_tests(report(tmp_path, case), {"wine.pipe_security"}) == found
