"""Where a master recording sits in the song. A click on four beats of an
empty project is recorded through the bridge's master take while FL plays
(what the compare, the verify and the sound check do for every window), with
FL's main thread free between the looks as in their background steps; each
click is then found in the file where its song time less the take's
song_start_s puts it."""
import json
import os
import struct
import time
import wave

from test_mix_check import Console, tool
from test_reference_build import call, wait_ready
from devhost import DevHost, environment

import _flp  # noqa: E402  (on the path through test_reference_build)
import _project  # noqa: E402

BPM = 140.0             # an empty project's tempo
RATE = 44100
CLICK_BEATS = (8, 9, 10, 11)
FROM_BEAT, END_BEAT = 6, 12
TOLERANCE_MS = 1.0

BEGIN = '''
import plivetfl_bridge as b
take = b._take_new()
b._take_song_mode(take)
window = b._take_window(%(path)r, %(start)d, %(end)d, %(bpm)r)
b._take_begin(take, window, lambda: None)
result = [take, window]
'''

POLL = '''
import json
import plivetfl_bridge as b
take, window = json.loads(%(state)r)
done = b._take_poll(take, window, {"early": "playback stopped early", "short": "the position fell short"})
if done:
    b.transport.stop()
    b._take_restore(take, b._open_project()[0], lambda text: None, "test")
result = [take, window, done]
'''


def write_click(path):
    """10 ms at a steady level, then 0.1 s of silence."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<h", 30000) * (RATE // 100) + bytes(2 * RATE // 10))


def clicks_in(path):
    """The first frame of each click in a float stereo recording. A clip
    fades in over 2 ms: its first sound is where it starts."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and struct.unpack_from("<H", data, 20)[0] == 3
    left = struct.unpack_from("<%df" % ((len(data) - 44) // 4), data, 44)[::2]
    top = max(abs(v) for v in left)
    assert top > 0.05, "the recording holds no click"
    found = []
    for i, v in enumerate(left):
        if abs(v) >= 0.01 * top and (not found or i - found[-1] > RATE // 10):
            found.append(i)
    return found


def test_a_recorded_click_sits_at_its_song_time(tmp_path):
    console_folder = str(tmp_path / "console")
    os.makedirs(console_folder)
    with environment(PLIVETFL_FL_CONSOLE=console_folder), DevHost() as host:
        console = Console(console_folder)
        wait_ready()
        empty = os.path.join(host.root, "Clicks.flp")
        with open(empty, "wb") as f:
            f.write(_flp.project_bytes(_project.Project()))
        failed, reply = tool("fl_open", {"path": empty, "save_first": False})
        assert not failed, reply
        time.sleep(1.0)     # the load takes the plug-in's instance away for a moment
        wait_ready()
        assert call("general", "getProjectTitle") == "Clicks"
        click = os.path.join(host.root, "click.wav")
        write_click(click)
        failed, reply = tool("fl_load_sample", {"sample": click, "kind": "audio_clip"})
        assert not failed, reply
        for beat in CLICK_BEATS:
            failed, placed = tool("fl_playlist_add", {"channel": reply["channel"], "sample": click, "bar": 1,
                                                      "beat": beat, "track": 1})
            assert not failed, placed

        take, window = console(BEGIN % {"path": os.path.join(host.root, "take.wav"), "start": FROM_BEAT,
                                        "end": END_BEAT, "bpm": BPM})
        deadline = time.monotonic() + 30
        while True:
            take, window, done = console(POLL % {"state": json.dumps([take, window])})
            if done:
                break
            assert time.monotonic() < deadline, window
            time.sleep(0.2)

        assert window["dropped"] == 0 and window["song_start_s"] < FROM_BEAT * 60 / BPM + 0.05, window
        found = clicks_in(window["path"])
        assert len(found) == len(CLICK_BEATS), found
        errors_ms = [(frame / RATE + window["song_start_s"] - beat * 60 / BPM) * 1000
                     for frame, beat in zip(found, CLICK_BEATS)]
        assert all(abs(e) <= TOLERANCE_MS for e in errors_ms), (errors_ms, window)
        failed, recorder = tool("fl_record_status")
        assert not failed and not recorder["active"], recorder
        assert call("transport", "getLoopMode") == 0 and not call("transport", "isPlaying")
