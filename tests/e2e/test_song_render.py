"""The dev host's audio thread plays the demo song's audio clips through the
mixer: the insert faders (0.8 is 0 dB), mutes and routes decide what each
peak meter and the master show, and nothing plays in pattern mode."""
import math

import pytest

from test_mix_check import host  # noqa: F401  (the host with FL's script console)

PLAY = """
import time
import _audio, _project, mixer, transport
def meters(seconds):
    [mixer.getTrackPeaks(t, 2) for t in range(5)]
    time.sleep(seconds)
    return [mixer.getTrackPeaks(t, 2) for t in range(5)]
def change(fn):
    fn()
    _audio.sync(_project.PROJECT)
if transport.getLoopMode() != %d:
    transport.setLoopMode()
transport.setSongPos(0, 2)
transport.start()
result = {}
result["plain"] = meters(1.0)
%s
transport.stop()
mixer.setTrackVolume(1, 0.8); mixer.muteTrack(2, 0); mixer.setRouteTo(3, 0, True)
if transport.getLoopMode() != 0:
    transport.setLoopMode()
"""


def db(x):
    return 20 * math.log10(x) if x > 0 else -200.0


def play(console, changes, song_mode=1):
    return console(PLAY % (song_mode, changes), timeout=20)


def test_faders_mutes_and_routes(host):  # noqa: F811
    _, console = host
    out = play(console, """
change(lambda: mixer.setTrackVolume(1, 0.4))
result["kick down"] = meters(1.0)
change(lambda: mixer.muteTrack(2, 1))
result["bass muted"] = meters(1.0)
change(lambda: mixer.setRouteTo(3, 0, False))
result["sub cut off"] = meters(1.0)
""")
    plain = out["plain"]
    assert all(p > 0.01 for p in plain[:4]), plain
    expected = 2.885 * 20 * math.log10(0.4 / 0.8)
    kick = db(out["kick down"][1]) - db(plain[1])
    assert kick == pytest.approx(expected, abs=0.3), (kick, expected)
    assert out["bass muted"][2] == 0.0 and out["bass muted"][3] > 0.01
    # The sub still meters on its own insert but no longer reaches the master.
    cut = out["sub cut off"]
    assert cut[3] == pytest.approx(out["bass muted"][3], rel=0.05)
    assert cut[0] < out["bass muted"][0]


def test_pattern_mode_plays_no_clips(host):  # noqa: F811
    _, console = host
    out = play(console, "", song_mode=0)
    assert out["plain"] == [0.0] * 5
