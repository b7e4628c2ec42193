"""Serum 2's state through the real bridge in the development host: its
component is an XferJson that the simulated Serum writes with python3-cbor2
and python3-zstandard; the bridge takes it apart with its own code, changes a
value by its patch path, loads it back in FL's plugin-state mode 2, and FL
then reports the new value."""
import json
import os
import time

import pytest

from devhost import DevHost
from test_mix_check import Console, tool


@pytest.fixture
def console(tmp_path):
    folder = str(tmp_path / "console")
    os.makedirs(folder)
    os.environ["PLIVETFL_FL_CONSOLE"] = folder
    try:
        with DevHost() as host:
            deadline = time.monotonic() + 30
            while not tool("fl_ready")[1]["ready"]:
                assert time.monotonic() < deadline, "FL never became ready"
                time.sleep(0.2)
            yield Console(folder)
    finally:
        os.environ.pop("PLIVETFL_FL_CONSOLE", None)


CHANGE = '''
import plivetfl_bridge as b
sections = b.plugin_state_sections(%(c)d)
component = dict(sections)[3]
meta, patch = b.xfer_unpack(component)
b._path_set(patch, "VoiceFilter0.plainParams.kParamFreq", 0.25)
b._path_set(patch, "SubOscillator.plainParams.kParamEnable", 1.0)
packed = b.xfer_pack(meta, patch)
b.plugin_state_load(%(c)d, [[t, packed if t == 3 else d] for t, d in sections])
result = {"meta": meta, "magic": component[:9].decode("latin-1"), "hash_kept": "hash" in meta}
'''


def test_a_serum_state_changed_by_its_patch_path_is_what_fl_reports(console):
    c = tool("fl_add_instrument", {"plugin": "Serum 2"})[1]["channel"]
    state = tool("fl_plugin_state", {"channel": c})[1]
    assert [s["tag"] for s in state["plugin_state"]] == [1, 3, 2, 4]
    assert state["plugin_state"][1]["text"].startswith("XferJson.")
    result = console(CHANGE % {"c": c})
    assert result["magic"] == "XferJson\x00" and result["meta"]["fileType"] == "SerumPreset"
    deadline = time.monotonic() + 5
    while True:
        shown = {p["name"]: p for p in tool("fl_plugin_params", {"index": c})[1]}
        if shown["Sub Enable"]["text"] == "On" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert shown["Filter 1 Freq"]["value"] == 0.25 and shown["Sub Enable"]["text"] == "On"
    # The stand-in Serum 2's cutoff law (devhost/serum2/serum2_params.json) at 0.25.
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "devhost", "serum2", "serum2_params.json")) as f:
        points = json.load(f)["cutoff_hz"]["points"]
    (x0, y0), (x1, y1) = [p for p in zip(points, points[1:]) if p[0][0] <= 0.25 <= p[1][0]][0]
    hz = y0 + (y1 - y0) * (0.25 - x0) / (x1 - x0)
    assert shown["Filter 1 Freq"]["text"] == ("%.0f Hz" % hz if hz < 1000 else "%.2f kHz" % (hz / 1000))
