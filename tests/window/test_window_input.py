"""The window driven like a user drives it: the development host under a
private Xvfb, pointer and keys by xdotool (XTest), the clipboard through xclip,
and what the window shows read from its own dump (SIGUSR1: a PNG and the last
paint's hit regions). A small bridge of the test's own records the window's
commands and publishes the panels a test needs."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from page_checks import png_pixels
from test_window_x11 import HOST
from xvfb_session import xvfb_display

SOURCE = os.environ.get("PLIVETFL_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
PANELS = os.path.join(SOURCE, "tests", "fixtures", "panels")
MCP_ADDRESS = "http://127.0.0.1:47800/mcp"
FOCUS_RING = (0x5B, 0xE3, 0xD0)
TOOLTIP_FILL = (0x2C, 0x32, 0x3A)

PANEL_BRIDGE = '''
import json, os
import plivetfl_native as n

def mcp_handle(message):
    request = json.loads(message)
    return json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": {}})

def dispatch(line):
    request = json.loads(line)
    if request["cmd"] == "panel":
        n.ui_panel(request["args"]["name"], request["args"]["text"])
    else:
        with open(os.environ["PLIVETFL_TEST_COMMANDS"], "a", encoding="utf-8") as f:
            f.write(line + "\\n")
    return json.dumps({"id": None, "ok": True, "result": None})
'''


class WindowDriver:
    """The window of a running host (proc, with --dump prefix) on `display`, read
    from its dumps and driven by xdotool; every helper waits for the host."""

    def __init__(self, proc, prefix, display):
        self.proc, self.prefix, self.display = proc, prefix, display

    def wait_until(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            assert self.proc.poll() is None, "the host exited while waiting for " + what
            assert time.monotonic() < deadline, "timed out waiting for " + what
            time.sleep(0.02)

    def dump(self):
        path = self.prefix + ".json"
        if os.path.exists(path):
            os.remove(path)
        self.proc.send_signal(signal.SIGUSR1)
        self.wait_until(lambda: os.path.exists(path), "the window's dump", timeout=10)
        with open(path) as f:
            d = json.load(f)
        d["png"] = self.prefix + ".png"  # rewritten by the next dump
        return d

    def wait(self, condition, what, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            d = self.dump()
            if condition(d):
                return d
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; regions: %s" % (
                    what, [r["action"] for r in d["regions"]]))
            time.sleep(0.05)

    def settled(self):
        time.sleep(0.3)
        return self.dump()

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, env=dict(os.environ, DISPLAY=self.display),
                       timeout=30)

    def click(self, action, d=None):
        x, y = centre(d or self.dump(), action)
        self.xdotool("mousemove", x, y, "click", "1")

    def show_page(self, page):
        self.click("nav:%d" % page)
        return self.wait(lambda d: d["page"] == page, "page %d" % page)


class Window(WindowDriver):
    """One host with its window on `display`, in a home of its own."""

    def __init__(self, display, tmp_path, worker_lines=0, answers=None, own_bridge=True):
        self.tmp = str(tmp_path)
        self.commands = os.path.join(self.tmp, "commands.txt")
        prefix = os.path.join(self.tmp, "dump")
        env = dict(os.environ, DISPLAY=display, TMPDIR=os.path.join(self.tmp, "tmp"), HOME=self.tmp,
                   XDG_DATA_HOME=os.path.join(self.tmp, "data"), XDG_RUNTIME_DIR=os.path.join(self.tmp, "run"),
                   PLIVETFL_TEST_COMMANDS=self.commands)
        self.record = os.path.join(self.tmp, "dialogs.jsonl")
        if answers is not None:
            self.answers = env["PLIVETFL_DIALOG_ANSWERS"] = os.path.join(self.tmp, "answers.txt")
            env["PLIVETFL_DIALOG_RECORD"] = self.record
            with open(env["PLIVETFL_DIALOG_ANSWERS"], "w") as f:
                f.writelines(a + "\n" for a in answers)
        os.makedirs(env["TMPDIR"])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        folder = os.path.join(env["XDG_DATA_HOME"], "PlivetFL")
        os.makedirs(os.path.join(folder, "separators", "logs"))
        if own_bridge:
            with open(os.path.join(folder, "bridge.py"), "w") as f:
                f.write(PANEL_BRIDGE)
        if worker_lines:
            with open(os.path.join(folder, "separators", "logs", "demucs.log"), "w") as f:
                f.writelines("worker step %d\n" % i for i in range(worker_lines))
        self.env = env
        proc = subprocess.Popen([HOST, "--gui", "--dump", prefix], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        super().__init__(proc, prefix, display)
        self.pipe = os.path.join(env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        self.wait_until(lambda: os.path.exists(self.pipe), "the pipe")
        self.wait(lambda d: any(r["action"] == "nav:0" for r in d["regions"]), "the first paint")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def clipboard(self):
        """The clipboard's text as its owner gives it (no newline translation)."""
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                             env=dict(os.environ, DISPLAY=self.display), timeout=30).stdout
        return out.decode("utf-8")

    def pipe_command(self, cmd, args):
        line = json.dumps({"cmd": cmd, "args": args})
        subprocess.run(["socat", "-", "UNIX-CONNECT:" + self.pipe], input=line + "\n", capture_output=True,
                       text=True, timeout=60, check=True)

    def publish(self, fixture):
        """Publishes every panel of a fixture file, as the bridge would."""
        name, text = None, []
        with open(os.path.join(PANELS, fixture + ".txt"), encoding="utf-8") as f:
            lines = [l.rstrip("\n") for l in f if not l.startswith("#")]
        for line in lines + ["[]"]:
            if line.startswith("[") and line.endswith("]"):
                if name:
                    self.pipe_command("panel", {"name": name, "text": "\n".join(text)})
                name, text = line[1:-1], []
            else:
                text.append(line)

    def sent(self):
        try:
            with open(self.commands, encoding="utf-8") as f:
                return [json.loads(l) for l in f]
        except FileNotFoundError:
            return []


def region(d, action):
    for r in d["regions"]:
        if r["action"] == action:
            return r
    return None


def actions(d):
    return [r["action"] for r in d["regions"]]


def centre(d, action):
    r = region(d, action)
    assert r, "no region %s in %s" % (action, actions(d))
    left, top, right, bottom = r["rect"]
    return (left + right) // 2, (top + bottom) // 2


@pytest.fixture(scope="module")
def display():
    with xvfb_display() as name:
        yield name


@pytest.fixture()
def window(display, tmp_path):
    w = Window(display, tmp_path)
    yield w
    w.close()


def test_sidebar_clicks_switch_pages(window):
    for page in (3, 6, 1, 0):
        assert window.show_page(page)["page"] == page


def test_a_click_needs_press_and_release_over_the_same_region(window):
    d = window.dump()
    x, y = centre(d, "home:details")
    window.xdotool("mousemove", x, y, "mousedown", "1", "mousemove", x, y + 200, "mouseup", "1")
    assert region(window.settled(), "home:copyurl") is None, "released off the region: nothing runs"
    window.xdotool("mousemove", x, y, "mousedown", "1", "mousemove", x, y + 200, "mousemove", x, y, "mouseup", "1")
    window.wait(lambda d: region(d, "home:copyurl"), "the details to open after off and back")


def test_the_open_rules_menu_swallows_a_press_outside(window):
    window.publish("rules_core")
    d = window.show_page(3)
    d = window.wait(lambda d: region(d, "rules:menu"), "the rules detail")
    window.click("rules:menu", d)
    d = window.wait(lambda d: region(d, "menu:import"), "the menu")
    window.click("nav:0", d)  # a button outside the menu
    d = window.settled()
    assert region(d, "menu:import") is None
    assert d["page"] == 3, "the press that closed the menu activated nothing"


def ring_pixels(png, rect):
    """Pixels of the focus ring's colour just outside the region's edges."""
    px = png_pixels(png).astype(int)
    left, top, right, bottom = rect
    edge = [px[(top + bottom) // 2, left - 2], px[(top + bottom) // 2, right + 1], px[top - 2, (left + right) // 2]]
    return sum(np.abs(p - FOCUS_RING).sum() < 60 for p in edge)


def test_shift_tab_focuses_the_last_clickable_region_and_enter_repeats(window):
    d = window.dump()
    # A press on no region takes the keyboard and focuses nothing.
    window.xdotool("mousemove", 600, 10, "click", "1")
    window.xdotool("key", "shift+Tab")
    candidates = [r for r in d["regions"] if r["enabled"] and r["clickable"] and not r["action"].startswith("scroll:")]
    last = candidates[-1]
    d = window.wait(lambda d: d["focused"] == last["action"], "the focus on " + last["action"])
    assert ring_pixels(d["png"], last["rect"]) >= 2, "the focus ring is drawn around " + last["action"]
    # A click focuses its action without a ring; Enter runs it again.
    window.click("home:details", d)
    d = window.wait(lambda d: region(d, "home:copyurl"), "the details")
    assert ring_pixels(d["png"], region(d, "home:details")["rect"]) == 0
    window.xdotool("key", "Return")
    window.wait(lambda d: region(d, "home:copyurl") is None, "Enter to close the details again")


def test_a_tooltip_shows_after_the_delay(window):
    d = window.show_page(6)
    window.xdotool("mousemove", 600, 300)
    count = lambda d: int((np.abs(png_pixels(d["png"]).astype(int) - TOOLTIP_FILL).sum(axis=2) == 0).sum())
    before = count(window.settled())  # every dump rewrites the same PNG: count it now
    x, y = centre(d, "con:clear")
    window.xdotool("mousemove", x, y)
    time.sleep(0.7)
    after = window.wait(lambda d: count(d) > before + 500, "the tooltip's box")
    assert region(after, "con:clear")["tooltip"] == "Hide the lines so far"


def copy_the_address(w):
    """Home's Connection details, then Copy: the clipboard holds the address."""
    w.click("home:details")
    d = w.wait(lambda d: region(d, "home:copyurl"), "the details")
    w.click("home:copyurl", d)
    w.wait_until(lambda: w.clipboard() == MCP_ADDRESS, "the address on the clipboard")


def test_copy_puts_the_mcp_address_on_the_clipboard(window):
    copy_the_address(window)


def log_lines(window):
    with open(os.path.join(window.env["TMPDIR"], "plivetfl-bridge.log"), encoding="utf-8") as f:
        return f.read().splitlines()


def test_console_copy_filter_and_paste(window):
    d = window.show_page(6)
    window.click("con:pause", d)
    window.wait(lambda d: region(d, "con:pause") and region(d, "con:pause")["tooltip"] == "Show the new lines again",
                "the pause")
    # Ctrl+C with the list's page shown copies the shown lines, CR LF each.
    window.xdotool("mousemove", 600, 10)
    window.xdotool("key", "ctrl+c")
    time.sleep(0.3)
    copied = window.clipboard()
    assert copied.endswith("\r\n")
    lines = copied.split("\r\n")[:-1]
    assert len(lines) > 3
    assert lines == log_lines(window)[:len(lines)]

    # With the filter focused Ctrl+C leaves the clipboard alone.
    owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i", "-quiet"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True,
                             env=dict(os.environ, DISPLAY=window.display))
    paste = "\U0001F3B5" + "p" * 199  # 200 characters, 201 units
    owner.stdin.write(paste)
    owner.stdin.close()
    try:
        window.wait_until(lambda: window.clipboard() == paste, "xclip to own the clipboard")
        window.click("con:filter")
        window.wait(lambda d: d["focused"] == "con:filter", "the filter's focus")
        window.xdotool("key", "ctrl+c")
        time.sleep(0.3)
        assert window.clipboard() == paste
        # Typed text, then a paste of the first 80 units after it.
        window.xdotool("type", "mcp")
        window.xdotool("key", "ctrl+v")
        d = window.wait(lambda d: len(d["filter"]) > 3, "the paste")
        assert d["filter"] == "mcp" + paste[:79]
    finally:
        owner.terminate()
        owner.wait()
    # Backspace takes back whole characters; the typed filter keeps lines holding it.
    for _ in range(79):
        window.xdotool("key", "BackSpace")
    d = window.wait(lambda d: d["filter"] == "mcp", "the filter back to mcp")
    window.click("con:pause", d)  # resume: the view follows the store again
    window.click("con:copy")
    time.sleep(0.3)
    shown = window.clipboard().split("\r\n")[:-1]
    assert shown and all("mcp" in l.lower() for l in shown)
    assert len(shown) < len([l for l in log_lines(window)])


def test_one_notch_moves_the_console_list_54_dips(display, tmp_path):
    w = Window(display, tmp_path, worker_lines=150)
    try:
        d = w.show_page(6)
        d = w.wait(lambda d: any(a.startswith("con:line:") for a in actions(d)) and region(d, "con:jump") is None,
                   "the list at its end")
        lines = [r for r in d["regions"] if r["action"].startswith("con:line:")]
        probe = lines[len(lines) // 2]
        x, y = centre(d, probe["action"])
        w.xdotool("mousemove", x, y, "click", "4")
        d = w.wait(lambda d: region(d, "con:jump"), "Jump to latest")
        moved = region(d, probe["action"])
        assert moved["rect"][1] - probe["rect"][1] == 54
        w.click("con:jump", d)
        w.wait(lambda d: region(d, "con:jump") is None, "the list back at its end")
    finally:
        w.close()


def test_the_same_clicks_hit_the_same_regions_at_144_dpi(tmp_path):
    with xvfb_display() as name:
        subprocess.run(["xrdb", "-merge"], input="Xft.dpi: 144\n", text=True, check=True,
                       env=dict(os.environ, DISPLAY=name), timeout=30)
        w = Window(name, tmp_path)
        try:
            d = w.dump()
            assert abs(d["scale"] - 1.5) < 1e-6
            assert region(d, "nav:0")["rect"][:2] == [18, 114], "regions are DIPs times 1.5"
            for page in (6, 3, 0):
                assert w.show_page(page)["page"] == page
            copy_the_address(w)
        finally:
            w.close()


def test_window_commands_reach_the_bridge(window):
    window.show_page(3)
    window.wait_until(lambda: {"cmd": "rules", "quiet": True, "args": {"action": "detail", "kind": "scope", "id": "core"}}
                      in window.sent(), "the rules detail request")


def test_scripted_dialog_and_box_drive_an_import(display, tmp_path):
    rules_file = os.path.join(str(tmp_path), "mine.json")
    with open(rules_file, "w") as f:
        f.write("{}")
    w = Window(display, tmp_path, answers=[rules_file, "yes"])
    try:
        w.publish("rules_core")
        w.show_page(3)
        d = w.wait(lambda d: region(d, "rules:menu"), "the rules detail")
        w.click("rules:menu", d)
        d = w.wait(lambda d: region(d, "menu:import"), "the menu")
        w.click("menu:import", d)
        want = {"cmd": "rules", "args": {"action": "import", "kind": "scope", "id": "core", "path": rules_file,
                                         "mode": "replace"}}
        w.wait_until(lambda: want in w.sent(), "the import command")
        with open(w.record) as f:
            calls = [json.loads(l) for l in f]
        assert [c["kind"] for c in calls] == ["dialog", "box"]
        assert calls[0]["title"] == "Import rules or a profile" and calls[0]["pattern"] == "*.json"
        assert calls[0]["path"] == rules_file and not calls[0]["save"]
        assert calls[1]["buttons"] == "yes_no_cancel" and calls[1]["answer"] == "yes" and calls[1]["default"] == 1
        # The script is used up: the next dialog cancels, and the log says so.
        d = w.dump()
        w.click("rules:menu", d)
        d = w.wait(lambda d: region(d, "menu:export"), "the menu again")
        w.click("menu:export", d)
        w.wait_until(lambda: "no scripted answer for the dialog \"Export rules or the profile\": cancelled" in
                     open(os.path.join(w.env["TMPDIR"], "plivetfl-bridge.log")).read(), "the log line")
        assert not any(c["args"].get("action") == "export" for c in w.sent())
    finally:
        w.close()


def test_the_window_follows_the_instance_a_project_open_makes_again(display, tmp_path):
    """FL destroys the plug-in and creates it again when a project opens: the
    window is closed first and shown again on the new instance, on the same page,
    and keeps taking clicks; FL's idle and MCP keep running under the window."""
    from test_window_rules import tool
    sys.path.insert(0, os.path.join(SOURCE, "devhost", "fl"))
    import _flp
    import _project
    project = os.path.join(str(tmp_path), "Other.flp")
    with open(project, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    w = Window(display, tmp_path, own_bridge=False)
    log = os.path.join(w.env["TMPDIR"], "plivetfl-bridge.log")

    def instances_created():
        with open(log, encoding="utf-8") as f:
            return f.read().count("instance created in host")

    def fl_ready():
        try:
            return tool("fl_ready", {})["ready"]
        except OSError:
            return False

    try:
        w.wait_until(fl_ready, "FL ready under the window", timeout=60)
        w.show_page(6)
        assert tool("fl_open", {"path": project, "save_first": False})["opening"] == project
        w.wait_until(lambda: instances_created() == 2, "the instance made again", timeout=60)
        d = w.wait(lambda d: d["page"] == 6 and region(d, "nav:0"), "the window on the new instance", timeout=30)
        w.click("nav:0", d)
        w.wait(lambda d: d["page"] == 0, "a click on the new instance's window")
        w.wait_until(fl_ready, "FL ready after the open", timeout=60)
        assert instances_created() == 2 and w.proc.poll() is None
    finally:
        w.close()
    assert w.proc.returncode == 0, "the host stopped cleanly"
