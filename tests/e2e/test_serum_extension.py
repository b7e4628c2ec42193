"""The Serum 2 extension's test double (tests/fixtures/serum2_extension),
shipped as a bundle signed at test time beside the test-key plug-in: its
tools change the simulated Serum 2 as a real preset load and set would,
what FL's modules read back and the render plays, and a missing preset file
fails the load."""
import os
import time

import pytest

from devhost import DevHost
from test_mix_check import tool  # before test_extensions, which puts the bridge tests first on the path
from test_extensions import bundle_bytes, plugin_folder, sign  # noqa: E402
from serum_presets import write_preset  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")
DOUBLE = os.path.join(SOURCE, "tests", "fixtures", "serum2_extension")
TABLE = os.path.join(SOURCE, "devhost", "serum2", "serum2_params.json")


def double_bundle():
    files = {name: open(os.path.join(DOUBLE, name), "rb").read() for name in ("manifest.json", "extension.py")}
    files["patch_paths.json"] = open(TABLE, "rb").read()
    return bundle_bytes(files)


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("plugin"))
    bundle = double_bundle()
    plugin = plugin_folder(folder, {"serum2.pflx": bundle, "serum2.pflx.sig": sign(bundle)})
    with DevHost("--plugin", plugin) as h:
        deadline = time.monotonic() + 30
        while not tool("fl_ready")[1]["ready"]:
            assert time.monotonic() < deadline, "FL never became ready"
            time.sleep(0.2)
        assert "installed shipped extensions: serum2 1.0" in h.log()
        yield h, folder


def shown(channel):
    return {p["name"]: p["text"] for p in tool("fl_plugin_params", {"index": channel, "limit": 5000})[1]}


def test_a_preset_load_replaces_the_patch_and_a_missing_file_fails(host):
    _, folder = host
    channel = tool("fl_add_instrument", {"plugin": "Serum 2"})[1]["channel"]
    preset = os.path.join(folder, "Test Bass.SerumPreset")
    write_preset(preset, {"Filter 1 Freq": 0.3, "Sub Enable": 1.0, "A Octave": 0.375})
    is_error, reply = tool("fl_serum_preset_load", {"channel": channel, "path": preset})
    assert not is_error, reply
    assert reply["preset"] == "Test Bass" and reply["params"] == 3
    now = shown(channel)
    assert (now["Filter 1 Freq"], now["Sub Enable"], now["A Octave"]) == ("1.41 kHz", "On", "-1 oct")
    missing = os.path.join(folder, "Gone.SerumPreset")
    is_error, text = tool("fl_serum_preset_load", {"channel": channel, "path": missing})
    assert is_error and "the preset file does not exist: " + missing in text
    assert shown(channel) == now


def test_sets_by_display_text_and_a_recipe_under_its_overrides(host):
    channel = tool("fl_add_instrument", {"plugin": "Serum 2"})[1]["channel"]
    values = {"Env 1 Attack": "200 ms", "Env 1 Sustain": "-3.0 dB", "Mono Toggle": "On", "Sub Shape": "Sine",
              "Porta Always": "Off", "Pitch Bend": "0.00", "Sub Level": "Loud", "Nope": "1"}
    is_error, reply = tool("fl_serum_set", {"channel": channel, "values": values})
    assert not is_error, reply
    assert reply["unknown"] == ["Nope"] and reply["not_applied"] == ["Sub Level"]
    now = shown(channel)
    assert now["Env 1 Sustain"] == "-3.0 dB" and now["Mono Toggle"] == "On" and now["Sub Shape"] == "Sine"
    assert abs(float(now["Env 1 Attack"].split()[0]) - 200) <= 4
    is_error, reply = tool("fl_serum_recipe", {"channel": channel, "genre": "house", "part": "bass",
                                               "overrides": {"Filter 1 Freq": "180 Hz"}})
    assert not is_error, reply
    assert reply["done"] is True and reply["recipe"]["name"] == "House bass" and reply["not_applied"] == []
    now = shown(channel)
    assert now["Mono Toggle"] == "On" and now["A Enable"] == "On"
    assert abs(float(now["Filter 1 Freq"].split()[0]) - 180) <= 4
