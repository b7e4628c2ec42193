"""The Rules & Profile page over the real bridge: a toggle click switches a
core rule off as fl_rules reads it back, and Import from the menu with a
scripted file and Yes replaces the user's changes."""
import json
import os
import urllib.request

import numpy as np
import pytest

from test_window_input import Window, actions, png_pixels, region
from xvfb_session import xvfb_display

ACCENT = (0x2B, 0xD4, 0xBD)


def tool(name, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()
    request = urllib.request.Request("http://127.0.0.1:47800/mcp", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as reply:
        result = json.loads(reply.read())["result"]
    assert not result.get("isError"), result
    return json.loads(result["content"][0]["text"])


def core_rules():
    return {r["id"]: r for r in tool("fl_rules", {"action": "get", "scope": "core"})["scopes"]["core"]["rules"]}


def toggle_of(d, rule_id, wanted):
    return region(d, "rules:toggle:core:%s:%s" % (rule_id, wanted))


def track_is_accent(png, rect):
    """The toggle's left end: the accent track when on, the knob when off."""
    left, top, right, bottom = rect
    pixel = png_pixels(png)[(top + bottom) // 2, left + 8].astype(int)
    return np.abs(pixel - ACCENT).sum() < 40


@pytest.fixture(scope="module")
def display():
    with xvfb_display() as name:
        yield name


def test_a_toggle_click_switches_a_rule_off_and_import_replaces_the_changes(display, tmp_path):
    w = Window(display, tmp_path, answers=[], own_bridge=False)
    try:
        w.show_page(3)
        d = w.wait(lambda d: any(a.startswith("rules:toggle:core:") and a.endswith(":0") for a in actions(d)),
                   "the core rules")
        on = [a for a in actions(d) if a.startswith("rules:toggle:core:") and a.endswith(":0")]
        first, second = on[0].split(":", 3)[3][:-2], on[1].split(":", 3)[3][:-2]
        assert track_is_accent(d["png"], toggle_of(d, first, "0")["rect"])
        w.click(on[0], d)
        w.xdotool("mousemove", 600, 10)
        d = w.wait(lambda d: toggle_of(d, first, "1"), "the toggle to show the rule off")
        assert not track_is_accent(d["png"], toggle_of(d, first, "1")["rect"])
        assert core_rules()[first].get("disabled") is True

        # A rule set that only switches the second rule off, in the bridge's own format.
        exported = os.path.join(str(tmp_path), "mine.json")
        tool("fl_rules", {"action": "export", "scope": "core", "path": exported})
        with open(exported) as f:
            doc = json.load(f)
        doc["scopes"] = {"core": [{"id": second, "disabled": True}]}
        with open(exported, "w") as f:
            json.dump(doc, f)
        with open(w.answers, "w") as f:
            f.write(exported + "\nyes\n")
        w.click("rules:menu", d)
        d = w.wait(lambda d: region(d, "menu:import"), "the menu")
        w.click("menu:import", d)
        w.wait(lambda d: toggle_of(d, first, "0") and toggle_of(d, second, "1"), "the imported rules")
        rules = core_rules()
        assert not rules[first].get("disabled") and rules[second].get("disabled") is True
    finally:
        w.close()
