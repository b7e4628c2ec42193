"""The bridge tests' fake native module answers as the plug-in's real one
does, case by case, for the functions the fake carries."""
import base64
import os
import sys

from native_bridge import BridgeCallError, NativeBridgeHost

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))

import bridge_loader  # noqa: E402,F401  (puts the simulated FL modules on the path)
import fake_native  # noqa: E402
import native_cases  # noqa: E402


class RealNative:
    """The plug-in's native module, called through the test bridge's pipe."""

    def __init__(self, host):
        self.host = host

    def __getattr__(self, name):
        def call(*args):
            # As an expression, so bytes arguments arrive as bytes.
            expr = "__import__('plivetfl_native').%s(%s)" % (name, ", ".join(map(repr, args)))
            try:
                value = self.host.fl(expr)
            except BridgeCallError as e:
                raise RuntimeError(str(e))
            if isinstance(value, dict) and "bytes_b64" in value:
                return base64.b64decode(value["bytes_b64"])
            return value
        return call


def test_the_fake_native_module_answers_like_the_real_one(tmp_path):
    with NativeBridgeHost() as host:
        real = native_cases.run(RealNative(host), str(tmp_path), host.env["XDG_DATA_HOME"])
    fake = fake_native.make_native()
    # FL's folders as the host's registry file names them, the engine beside the host program.
    fake.state.fl_shared = os.path.join(fake.state.local, "Image-Line", "FL Studio Shared")
    fake.state.fl_install = os.path.realpath(os.environ.get("PLIVETFL_BUILD", "build"))
    work = os.path.join(fake.state.root, "work")
    os.makedirs(work)
    try:
        expected = native_cases.run(fake, work, fake.state.local)
    finally:
        fake.state.cleanup()
    assert expected == real
