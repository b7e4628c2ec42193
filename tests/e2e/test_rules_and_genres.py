"""Rules, profile and genres through the dev host: the MCP tools, the pipe's
window commands and the files they open with the system's opener."""
import json
import os
import stat
import time

import pytest

from devhost import DevHost, environment
from test_mix_check import tool
from test_native_commands import commands

OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "$PLIVETFL_OPENED"
"""


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    bin_dir = tmp_path_factory.mktemp("bin")
    opener = bin_dir / "xdg-open"
    opener.write_text(OPENER)
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    opened = str(tmp_path_factory.mktemp("opened") / "opened.txt")
    with environment(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"], PLIVETFL_OPENED=opened):
        with DevHost() as h:
            deadline = time.monotonic() + 30
            while not tool("fl_ready")[1]["ready"]:
                assert time.monotonic() < deadline
                time.sleep(0.2)
            h.opened = opened
            yield h


def loudness_range():
    rules = tool("fl_rules", {"action": "get", "scope": "core"})[1]["scopes"]["core"]["rules"]
    values = next(r for r in rules if r["id"] == "mix.loudness")["values"]
    return values["min_lufs"], values["max_lufs"]


def test_the_profile_loudness_wins_also_over_a_genre(host):
    assert loudness_range() == (-16, -4)
    assert not tool("fl_profile", {"action": "set", "path": "loudness_target_lufs", "value": -9})[0]
    assert loudness_range() == (-12, -6)
    assert tool("fl_genres", {"action": "use", "id": "trap"})[1]["active"] == "trap"
    assert loudness_range() == (-12, -6)
    tool("fl_genres", {"action": "use", "id": "auto"})
    tool("fl_profile", {"action": "reset"})


def test_the_window_commands_over_the_pipe(host):
    status, detail, rules = commands(
        host, {"id": 1, "cmd": "genres", "args": {"action": "status"}},
        {"id": 2, "cmd": "genres", "args": {"action": "detail", "id": "house"}},
        {"id": 3, "cmd": "rules", "args": {"action": "disable", "rule_id": "mix.highs_wide"}})
    assert status["ok"] and len([r for r in status["result"]["rows"] if r[0] == "genre"]) == 29
    assert detail["result"]["rows"][0][:3] == ["head", "house", "House"]
    assert rules["ok"] and rules["result"]["disabled"] is True
    assert "rules disable: " in host.log()
    reset = commands(host, {"id": 4, "cmd": "rules", "args": {"action": "reset", "scope": "core"}})[0]
    assert reset["ok"], reset


def test_open_hands_the_file_to_the_system_opener(host):
    opened = tool("fl_genres", {"action": "open", "id": "techno"})[1]["opened"]
    assert opened.endswith(os.path.join("PlivetFL", "genres", "techno.json"))
    deadline = time.monotonic() + 10
    while not os.path.exists(host.opened):
        assert time.monotonic() < deadline, "xdg-open was not called"
        time.sleep(0.05)
    with open(host.opened) as f:
        assert f.read().split("\n")[0] == opened
    assert json.load(open(opened))["id"] == "techno"
    assert tool("fl_genres", {"action": "get", "id": "techno"})[1]["origin"] == "edited"
