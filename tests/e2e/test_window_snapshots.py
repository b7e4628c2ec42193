"""The host's page snapshots wait for the bridge: the Components page of a
home with the stem separator installed shows its cards (not "Loading…") and
differs from a fresh home's, and the Recreate page of the same home shows the
analysed jobs' cards."""
import os
import sys

import numpy as np

import reference_fixture as rf

sys.path.insert(0, os.path.join(rf.SOURCE, "tests", "window"))
from page_checks import BACKGROUND, png_pixels  # noqa: E402

# The content box right of the sidebar, below the page header.
CONTENT = (slice(110, 560), slice(220, 880))


def drawn_rows(px):
    """How many rows of the content box hold anything but the background."""
    area = px[CONTENT].astype(int)
    return int(np.sum((np.abs(area - BACKGROUND).sum(axis=2) > 20).any(axis=1)))


def pages(tmp_path, page):
    ours = str(tmp_path / ("page%d-installed.png" % page))
    fresh = str(tmp_path / ("page%d-fresh.png" % page))
    out = rf.snapshot(page, ours)
    assert "no answer from the bridge" not in out, out
    rf.snapshot(page, fresh, fixture_home=False)
    return png_pixels(ours), png_pixels(fresh)


def test_the_components_page_shows_the_installed_card(tmp_path):
    ours, fresh = pages(tmp_path, 4)
    print("components page: %d drawn rows installed, %d fresh" % (drawn_rows(ours), drawn_rows(fresh)))
    # "Loading…" is one line of text; four cards fill the box.
    assert drawn_rows(ours) > 250 and drawn_rows(fresh) > 250
    first_card = (slice(110, 226), CONTENT[1])
    assert np.abs(ours[first_card].astype(int) - fresh[first_card]).sum() > 0, "installed looks like not installed"


def test_the_recreate_page_shows_the_jobs_cards(tmp_path):
    ours, fresh = pages(tmp_path, 1)
    print("recreate page: %d drawn rows with jobs, %d without" % (drawn_rows(ours), drawn_rows(fresh)))
    assert drawn_rows(ours) > drawn_rows(fresh) + 150
