"""The bridge tests' fake native module answers as the plug-in's real one
does, case by case, for the functions the fake carries."""
import json
import os
import sys
import time

from devhost import DevHost
from test_mix_check import Console, tool

BRIDGE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge")
sys.path.insert(0, BRIDGE_TESTS)

import bridge_loader  # noqa: E402,F401  (puts the simulated FL modules on the path)
import fake_native  # noqa: E402
import native_cases  # noqa: E402


def test_the_fake_native_module_answers_like_the_real_one(tmp_path, monkeypatch):
    console_dir = tmp_path / "console"
    console_dir.mkdir()
    real_root = tmp_path / "real"
    real_root.mkdir()
    monkeypatch.setenv("PLIVETFL_FL_CONSOLE", str(console_dir))
    with DevHost() as host:
        tool("fl_ping")     # binds the bridge, which registers the native module
        console = Console(str(console_dir))
        local = os.path.join(host.env["XDG_DATA_HOME"])
        real = console("import sys\nsys.path.insert(0, %r)\nimport native_cases, plivetfl_native\n"
                       "result = native_cases.run(plivetfl_native, %r, %r)"
                       % (os.path.abspath(BRIDGE_TESTS), str(real_root), local))
    fake = fake_native.make_native()
    fake_root = os.path.join(fake.state.root, "work")
    os.makedirs(fake_root)
    try:
        expected = json.loads(json.dumps(native_cases.run(fake, fake_root, fake.state.local)))
    finally:
        fake.state.cleanup()
    assert expected == real
