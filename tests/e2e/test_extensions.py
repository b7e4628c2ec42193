"""Extensions in the development host: the plug-in's loader on folder
fixtures, extension tools through the official MCP SDK client, signed bundles
shipped beside a test-key copy of the plug-in or fetched by
fl_extension_install from a loopback server, and Newtone reached through
api.native."""
import base64
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import threading

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from devhost import BUILD, DevHost
from native_bridge import NativeBridgeHost

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bridge"))

import bridge_loader  # noqa: E402,F401  (puts the simulated FL modules on the path)
import fake_native  # noqa: E402

SDK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk")
TEST_KEY = os.path.join(BUILD, "bundle_test_key", "private.pem")
TESTKEY_PLUGIN = os.path.join(BUILD, "testkey", "PlivetFL MCP Bridge.clap")
SHIPPED = "PlivetFL Extensions"

ECHO = ("def register(api):\n"
        "    api.tool('%s_echo_list', lambda a: {'from': api.id, 'x': a.get('x')}, 'Echo.',\n"
        "             {'x': {'type': 'string'}})\n")


def write_extension(root, ext_id, source, manifest=None, rules=None):
    folder = os.path.join(root, ext_id)
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest if manifest is not None else {"id": ext_id, "version": "1.0"}, f)
    if source is not None:
        with open(os.path.join(folder, "extension.py"), "w") as f:
            f.write(source)
    if rules is not None:
        with open(os.path.join(folder, "data", "rules.json"), "w") as f:
            json.dump(rules, f)
    return folder


def extensions_root(host):
    return os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "extensions")


def sdk_calls(calls=(), resources=()):
    assert os.path.isdir(os.path.join(SDK_DIR, "node_modules", "@modelcontextprotocol", "sdk")), \
        "the MCP SDK is not installed in tests/e2e/sdk: run scripts/deps"
    plan = json.dumps({"calls": [list(c) for c in calls], "resources": list(resources)})
    out = subprocess.run(["node", os.path.join(SDK_DIR, "calls.mjs"), plan], capture_output=True, text=True,
                         timeout=300, cwd=SDK_DIR)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert "error" not in report, report["error"]
    return report


# --- signed bundles ---------------------------------------------------------

def bundle_bytes(files):
    out = b"PFLX1\0\0\0" + struct.pack("<I", len(files))
    for path, data in files.items():
        data = data.encode() if isinstance(data, str) else data
        out += struct.pack("<H", len(path)) + path.encode() + struct.pack("<I", len(data)) + data
    return out


def sign(bundle, key=None):
    """The official signer's form: ECDSA P-256 over SHA-256, r and s as 32 bytes each."""
    if key is None:
        with open(TEST_KEY, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
    r, s = decode_dss_signature(key.sign(bundle, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def extension_bundle(ext_id, version, api_version=1, source=None):
    manifest = {"id": ext_id, "name": ext_id.title(), "version": version, "api_version": api_version}
    return bundle_bytes({"manifest.json": json.dumps(manifest),
                         "extension.py": source or ECHO % ext_id.replace("-", "_")})


def plugin_folder(folder, bundles=None):
    """A folder with the test-key plug-in and its shipped bundles {file name: bytes}."""
    os.makedirs(os.path.join(folder, SHIPPED), exist_ok=True)
    plugin = os.path.join(folder, os.path.basename(TESTKEY_PLUGIN))
    if not os.path.exists(plugin):
        os.symlink(TESTKEY_PLUGIN, plugin)
    for name, data in (bundles or {}).items():
        with open(os.path.join(folder, SHIPPED, name), "wb") as f:
            f.write(data)
    return plugin


def installed_version(host, ext_id):
    with open(os.path.join(extensions_root(host), ext_id, "manifest.json")) as f:
        return json.load(f)["version"]


class Files(http.server.BaseHTTPRequestHandler):
    files = {}

    def do_GET(self):
        data = self.files.get(self.path)
        self.send_response(200 if data is not None else 404)
        self.send_header("Content-Length", str(len(data or b"")))
        self.end_headers()
        self.wfile.write(data or b"")

    def log_message(self, *args):
        pass


@pytest.fixture
def files_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    Files.files = {}
    yield "http://127.0.0.1:%d" % server.server_address[1], Files.files
    server.shutdown()
    server.server_close()


# --- the native loader --------------------------------------------------------

LOADER_FIXTURE = {
    "my-ext": ECHO % "a",
    "my.ext": ECHO % "b",
    "noext": None,
    "syntax": "def register(api:\n",
    "raises": "raise ValueError('body raised')\n",
    "my_ext": ECHO % "c",
    "latin1": ECHO % "d",
}

def latin1_manifest(root):
    with open(os.path.join(root, "latin1", "manifest.json"), "wb") as f:
        f.write('{"id": "latin1", "name": "Caf\u00e9"}'.encode("latin-1"))


ROWS = ("[(r[0], r[1], r[3].__name__ if r[3] != '' else '', r[4]) "
        "for r in __import__('plivetfl_native').extensions()]")


def test_the_native_loader_on_folder_fixtures_and_the_fake_follows_it(tmp_path):
    with NativeBridgeHost() as host:
        root = extensions_root(host)
        for ext_id, source in LOADER_FIXTURE.items():
            write_extension(root, ext_id, source)
        latin1_manifest(root)
        rows = host.fl(ROWS)
        log = host.log()
    # Python's text of a syntax error names the file without its folder.
    syntax_path = "extension.py"
    assert rows == [
        ["latin1", os.path.join(root, "latin1"), "", "manifest.json is not valid UTF-8"],
        ["my-ext", os.path.join(root, "my-ext"), "plivetfl_ext_my_ext", ""],
        ["my_ext", os.path.join(root, "my_ext"), "", "module name plivetfl_ext_my_ext is taken by my-ext"],
        ["raises", os.path.join(root, "raises"), "", "body raised"],
        ["syntax", os.path.join(root, "syntax"), "", "'(' was never closed (%s, line 1)" % syntax_path],
    ]
    assert "extension: loading my-ext" in log and "extension: loading my.ext" not in log
    assert "extension syntax failed: '(' was never closed (%s, line 1)" % syntax_path in log
    assert "extension my_ext failed: module name plivetfl_ext_my_ext is taken by my-ext" in log

    fake = fake_native.make_native()
    try:
        fake_root = fake.state.user_file("extensions")
        for ext_id, source in LOADER_FIXTURE.items():
            write_extension(fake_root, ext_id, source)
        latin1_manifest(fake_root)
        fake_rows = [[r[0], r[1].replace(fake_root, root), r[3].__name__ if r[3] != "" else "",
                      r[4].replace(fake_root, root)] for r in fake.extensions()]
    finally:
        fake.state.cleanup()
    assert fake_rows == rows


# --- extension tools over MCP ---------------------------------------------------

def test_an_extension_adds_a_tool_and_rules_and_reload_drops_them():
    rules = {"format": "plivetfl-rules", "schema": 2,
             "rules": [{"id": "hand.one", "kind": "style", "text": "One rule"}]}
    with DevHost() as host:
        write_extension(extensions_root(host), "by-hand", ECHO % "hand",
                        {"id": "by-hand", "name": "By Hand", "version": "0.3"}, rules)
        report = sdk_calls([("fl_reload", {}), ("hand_echo_list", {"x": "hi"}), ("fl_extensions", {})],
                           ["plivetfl://rules/by-hand"])
        answers = {c["name"]: c for c in report["calls"]}
        assert answers["hand_echo_list"]["isError"] is False, answers["hand_echo_list"]
        assert json.loads(answers["hand_echo_list"]["text"]) == {"from": "by-hand", "x": "hi"}
        listed = json.loads(answers["fl_extensions"]["text"])["extensions"]["by-hand"]
        assert (listed["version"], listed["tools"], listed["rules"]) == ("0.3", ["hand_echo_list"], 1)
        assert [r["id"] for r in json.loads(report["resources"]["plivetfl://rules/by-hand"])] == ["hand.one"]

        shutil.rmtree(os.path.join(extensions_root(host), "by-hand"))
        sdk_calls([("fl_reload", {})])
        after = sdk_calls([("fl_extensions", {})])
        assert "hand_echo_list" not in after["tools"]
        assert json.loads(after["calls"][0]["text"])["extensions"] == {}


# --- bundles ----------------------------------------------------------------------

def test_shipped_bundles_install_by_version(tmp_path):
    foreign = ec.generate_private_key(ec.SECP256R1())
    api2, broken, good = extension_bundle("future", "1.0", 2), extension_bundle("broken", "1.0"), \
        extension_bundle("good", "1.9")
    # Name order: the higher "mended" version comes first; the lower one must not replace it.
    high, low = extension_bundle("mended", "2.0"), extension_bundle("mended", "1.5")
    plugin = plugin_folder(str(tmp_path), {
        "a-future.pflx": api2, "a-future.pflx.sig": sign(api2),
        "b-broken.pflx": broken, "b-broken.pflx.sig": sign(broken, foreign),
        "c-good.pflx": good, "c-good.pflx.sig": sign(good),
        "d-mended.pflx": high, "d-mended.pflx.sig": sign(high),
        "e-mended.pflx": low, "e-mended.pflx.sig": sign(low),
        "f-unsigned.pflx": good})
    with DevHost("--plugin", plugin) as host:
        # The bridge is bound at the first request; the bundles install as it loads.
        assert "good_echo_list" in sdk_calls([])["tools"]
        log = host.log()
        assert "installed shipped extensions: good 1.9, mended 2.0" in log
        assert "shipped extension b-broken.pflx: RuntimeError: signature check failed: not an official " \
               "PlivetFL extension" in log
        assert not os.path.exists(os.path.join(extensions_root(host), "future"))
        assert installed_version(host, "mended") == "2.0"

        # The same version again is not reinstalled; 1.10 over 1.9 is.
        same, newer = extension_bundle("good", "1.9"), extension_bundle("good", "1.10")
        shipped = os.path.join(str(tmp_path), SHIPPED)
        for name in os.listdir(shipped):
            os.remove(os.path.join(shipped, name))
        plugin_folder(str(tmp_path), {"c-good.pflx": same, "c-good.pflx.sig": sign(same)})
        mark = len(host.log())
        sdk_calls([("fl_reload", {})])
        assert "installed shipped extensions" not in host.log()[mark:]
        plugin_folder(str(tmp_path), {"c-good.pflx": newer, "c-good.pflx.sig": sign(newer)})
        sdk_calls([("fl_reload", {})])
        host.wait_until(lambda: "installed shipped extensions: good 1.10" in host.log()[mark:], "the update")
        assert installed_version(host, "good") == "1.10"


def test_the_product_plugin_refuses_every_bundle(tmp_path):
    with NativeBridgeHost() as host:
        bundle = extension_bundle("good", "1.0")
        with pytest.raises(Exception, match="signature check failed"):
            host.call("extension_verify", {"bytes_b64": base64.b64encode(bundle).decode()},
                      {"bytes_b64": base64.b64encode(sign(bundle)).decode()})


def test_fl_extension_install_from_a_loopback_server(tmp_path, files_server):
    base, files = files_server
    good = extension_bundle("fetched", "1.2")
    files["/fetched.pflx"], files["/fetched.pflx.sig"] = good, sign(good)
    files["/nosig.pflx"] = good
    files["/foreign.pflx"] = good
    files["/foreign.pflx.sig"] = sign(good, ec.generate_private_key(ec.SECP256R1()))
    with DevHost("--plugin", plugin_folder(str(tmp_path))) as host:
        settings = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "extension_sources.json"), "w") as f:
            json.dump({"fetched": base + "/fetched.pflx"}, f)
        report = sdk_calls([("fl_extension_install", {"id": "fetched"}),
                            ("fl_extension_install", {"url": base + "/nosig.pflx"}),
                            ("fl_extension_install", {"url": base + "/foreign.pflx"})])
        installed, nosig, foreign = report["calls"]
        assert installed["isError"] is False, installed
        reply = json.loads(installed["text"])
        assert reply == {"installed": "fetched", "name": "Fetched", "version": "1.2",
                         "tools": ["fetched_echo_list"], "done": True, "url": base + "/fetched.pflx"}
        assert nosig["isError"] and nosig["text"] == \
            "RuntimeError: download of %s/nosig.pflx.sig failed: HTTP 404" % base
        assert foreign["isError"] and "signature check failed" in foreign["text"]
        answer = sdk_calls([("fetched_echo_list", {"x": "y"})])["calls"][0]
        assert json.loads(answer["text"]) == {"from": "fetched", "x": "y"}


# --- Newtone through api.native -----------------------------------------------------

NEWTONE_TOOL = r'''
def register(api):
    def probe(a):
        n = api.native
        track, slot = a["track"], a["slot"]
        project = n.newtone_engine(track, slot).decode()
        state = n.newtone_state_get(track, slot)
        n.newtone_state_set(track, slot, state)
        added = n.newtone_engine(track, slot, '<AddNote start="1" length="2" pitch="62"/>').decode()
        again = n.newtone_state_get(track, slot)
        n.newtone_state_set(track, slot, state)
        return {"name": __import__("plugins").getPluginName(track, slot),
                "project": project, "state_bytes": len(state), "added": added,
                "changed": again != state, "back": n.newtone_engine(track, slot).decode()}
    def engine(a):
        return api.native.newtone_engine(a["track"], a["slot"], a.get("xml", "")).decode()
    api.tool("newtone_probe", probe, "Newtone round trip.", readonly=True)
    api.tool("newtone_command", engine, "Newtone engine.", readonly=True)
'''


def test_an_extension_drives_newtone_through_the_native_module():
    with DevHost("--newtone", "2:1") as host:
        write_extension(extensions_root(host), "newtone-tools", NEWTONE_TOOL)
        report = sdk_calls([("fl_reload", {}), ("newtone_probe", {"track": 2, "slot": 1}),
                            ("newtone_command", {"track": 2, "slot": 0})])
        probe, other = report["calls"][1], report["calls"][2]
        assert probe["isError"] is False, probe
        result = json.loads(probe["text"])
        assert result["name"] == "Newtone"
        assert result["project"].startswith('<?xml version="1.0" encoding="UTF-8"?>\n<NewtoneProject')
        assert result["state_bytes"] > 4 and result["changed"] is True
        assert 'command="AddNote" notes="1"' in result["added"]
        assert "<Note" not in result["back"]  # the saved state brought the project back
        assert other["isError"] and "mixer track 2 slot 0 has no plugin" in other["text"]
        assert "-> FL internal: Newtone engine effGetChunk on mixer track 2 slot 1" in host.log()


def test_a_faulting_newtone_dispatcher_is_caught_and_disabled():
    with DevHost("--newtone", "2:1", "--newtone-fault", "dispatcher-fault") as host:
        write_extension(extensions_root(host), "newtone-tools", NEWTONE_TOOL)
        report = sdk_calls([("fl_reload", {}), ("newtone_command", {"track": 2, "slot": 1}),
                            ("newtone_command", {"track": 2, "slot": 1})])
        first, second = report["calls"][1], report["calls"][2]
        assert first["isError"] and "newtone engine getChunk" in first["text"], first
        assert second["isError"] and "disabled" in second["text"], second
