"""The dev host's test sample kit is in FL's browser folders: the bridge's
sample search finds it by type, and its own analysis reads the lengths and
hits that the build's sample choices turn on (a 1.2 s kick beside a 0.3 s
one, shakers whose hit is 84 and 300 ms in)."""
import os
import time

import pytest

from devhost import DevHost
from test_mix_check import tool


@pytest.fixture(scope="module")
def kit():
    with DevHost() as h:
        root = os.path.join(h.env["XDG_DATA_HOME"], "Image-Line", "FL Studio Shared", "Samples", "PlivetFL Test Kit")
        h.wait_until(lambda: os.path.exists(os.path.join(root, ".kit-v2")), "the sample kit", timeout=30)
        deadline = time.monotonic() + 30
        while not tool("fl_ready")[1]["ready"]:
            assert time.monotonic() < deadline, "FL never became ready"
            time.sleep(0.2)
        yield root


def names(reply):
    return sorted(os.path.basename(s["path"]) for s in reply["samples"])


def test_the_search_finds_the_kit_by_type(kit):
    cases = [("kick", ["Kick Punch Tight Hard.wav", "Kick Punch.wav"]),
             ("808", ["Kick 808 Boom Long.wav", "Reverse 808.wav"]),
             ("perc", ["Perc Conga.wav", "Shaker Early.wav", "Shaker Late.wav", "Tom Low.wav"]),
             ("fx", ["Downlifter Fall.wav", "Impact Hit.wav", "Riser White Noise.wav",
                     "Uplifter Sweep Up.wav"])]
    for kind, want in cases:
        is_error, reply = tool("fl_find_samples", {"type": kind, "text": "PlivetFL Test Kit", "limit": 100})
        assert not is_error, reply
        assert names(reply) == want, kind


@pytest.mark.parametrize("file, seconds, hit", [
    ("Drums/Kick Punch Tight Hard.wav", 1.2, None),
    ("Drums/Kick Punch.wav", 0.3, None),
    ("Drums/Shaker Early.wav", 0.4, 0.084),
    ("Drums/Shaker Late.wav", 0.6, 0.300),
])
def test_lengths_and_hits_as_the_choices_need(kit, file, seconds, hit):
    is_error, info = tool("fl_sample_info", {"sample": os.path.join(kit, *file.split("/"))})
    assert not is_error, info
    assert info["seconds"] == pytest.approx(seconds, abs=0.01)
    if hit is not None:
        assert info["hit"] == pytest.approx(hit, abs=0.006), info
