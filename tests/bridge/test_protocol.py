import json

import pytest

from conftest import command
from bridge_loader import project_version


def assert_plugin_readable(reply):
    """The plug-in reads replies by text search: one line, pure ASCII, the
    serializer's default separators."""
    assert "\n" not in reply
    reply.encode("ascii")
    assert reply == json.dumps(json.loads(reply))


@pytest.mark.parametrize("rid", [1, 0, -3, "abc", "7", 2.5, {"k": [1]}])
def test_ids_are_echoed_exactly(rpc, rid):
    for method in ("ping", "no/such"):
        reply = rpc(method, rid=rid)
        assert reply["id"] == rid and type(reply["id"]) is type(rid)


def test_initialize_echoes_the_clients_version_or_answers_the_default(rpc):
    for method in ("initialize", "server/discover"):
        old = rpc(method, {"protocolVersion": "2024-11-05"})["result"]
        assert old["protocolVersion"] == "2024-11-05"
        assert rpc(method)["result"]["protocolVersion"] == "2025-06-18"
    result = rpc("initialize")["result"]
    assert result["serverInfo"] == {"name": "plivetfl", "version": project_version()}
    assert result["capabilities"] == {"tools": {"listChanged": False}, "resources": {}}
    assert isinstance(result["instructions"], str) and result["instructions"]


@pytest.mark.parametrize("message, code, text", [
    ('{"jsonrpc": "2.0", "id": 4, "method": "prompts/list"}', -32601,
     "method not found: prompts/list"),
    ('{"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "nope"}}', -32602,
     "unknown tool 'nope'"),
    ('{"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {}}', -32602,
     "unknown tool None"),
    ('{"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": [1]}', -32602,
     "params must be an object"),
    ('{"jsonrpc": "2.0", "id": 4, "method": "resources/read", "params": {"uri": "x://y"}}',
     -32002, "resource not found: x://y"),
])
def test_protocol_errors(rpc, message, code, text):
    reply = json.loads(rpc.raw(message))
    assert reply["error"] == {"code": code, "message": text} and reply["id"] == 4
    assert "result" not in reply


def test_parse_error_has_null_id(rpc):
    reply = json.loads(rpc.raw('{"jsonrpc": "2.0", "id": 3, '))
    assert reply["id"] is None and reply["error"]["code"] == -32700
    assert reply["error"]["message"].startswith("parse error: ")


def test_notifications_get_no_reply_and_do_nothing(rpc, bridge):
    ran = []
    bridge.TOOLS["fl_ping"] = (lambda a: ran.append(a),) + bridge.TOOLS["fl_ping"][1:]
    assert rpc.raw({"jsonrpc": "2.0", "method": "notifications/initialized"}) == ""
    assert rpc.raw({"jsonrpc": "2.0", "id": None, "method": "tools/call",
                    "params": {"name": "fl_ping"}}) == ""
    assert ran == []


def test_batches(rpc):
    replies = json.loads(rpc.raw([{"jsonrpc": "2.0", "id": 1, "method": "ping"},
                                  {"jsonrpc": "2.0", "method": "notifications/initialized"},
                                  {"jsonrpc": "2.0", "id": "b", "method": "nope"}]))
    assert [r["id"] for r in replies] == [1, "b"]
    assert replies[0]["result"] == {} and replies[1]["error"]["code"] == -32601
    assert rpc.raw([{"jsonrpc": "2.0", "method": "a"}, {"jsonrpc": "2.0", "method": "b"}]) == ""
    assert rpc.raw("[]") == ""


@pytest.mark.parametrize("member", [7, "text", None, [1], True])
def test_a_batch_member_that_is_no_object_gets_its_own_error(rpc, bridge, member):
    ran = []
    bridge.TOOLS["fl_ping"] = (lambda a: ran.append(a) or {"pong": 1},) + bridge.TOOLS["fl_ping"][1:]
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "fl_ping"}}
    replies = json.loads(rpc.raw([call, member, {"jsonrpc": "2.0", "id": "z", "method": "ping"}]))
    assert len(ran) == 1
    assert [r["id"] for r in replies] == [1, None, "z"]
    assert replies[0]["result"].get("isError", False) is False
    assert replies[1] == {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid Request"}}
    assert replies[2]["result"] == {}


def test_a_message_that_is_no_object_raises_for_the_plugin_to_answer(bridge):
    for body in ("5", '"text"', "null"):
        with pytest.raises(ValueError):
            bridge.mcp_handle(body)


def test_tool_results_and_errors(rpc):
    is_error, text = rpc.tool("fl_ping")
    assert not is_error
    ping = json.loads(text)
    assert ping["bridge"] == project_version() and ping["ready"] is True and ping["fl_api"] == 38
    assert text.startswith('{\n "python"')          # indent of one space
    assert rpc.tool("fl_ping", [1, 2]) == (True, "ValueError: arguments must be an object")
    assert rpc.tool("fl_reload") == (False, '"handled by the plugin"')


def test_arguments_starting_with_underscore_are_dropped(rpc, bridge):
    seen = []
    bridge.TOOLS["fl_ping"] = (seen.append,) + bridge.TOOLS["fl_ping"][1:]
    rpc.tool("fl_ping", {"_continue": True, "_no_steps": True, "keep": 1})
    assert seen == [{"keep": 1}]


@pytest.mark.parametrize("bad", ["tab\there", "line\nbreak\r", 'quote " and \\ backslash',
                                 "low \x01\x02\x1f bytes", "non-ASCII \u00e9\u2026"])
def test_every_reply_stays_valid_json(rpc, bridge, bad):
    def fails(args):
        raise RuntimeError(bad)

    bridge.TOOLS["fl_ping"] = (fails,) + bridge.TOOLS["fl_ping"][1:]
    reply = rpc.raw(rpc.call_body("fl_ping"))
    assert_plugin_readable(reply)
    assert json.loads(reply)["result"]["content"][0]["text"] == "RuntimeError: " + bad

    bridge.COMMANDS["ping"] = fails
    line = bridge.dispatch('{"cmd": "ping"}')
    assert_plugin_readable(line)
    assert json.loads(line)["error"] == "RuntimeError: " + bad


def test_results_without_a_json_form(rpc, bridge):
    bridge.TOOLS["fl_ping"] = (lambda a: {"peak": float("nan"), "l": [float("-inf"), 1.5]},) \
        + bridge.TOOLS["fl_ping"][1:]
    reply = rpc.raw(rpc.call_body("fl_ping"))
    assert_plugin_readable(reply)
    assert json.loads(json.loads(reply)["result"]["content"][0]["text"]) == \
        {"peak": None, "l": [None, 1.5]}
    # A result that cannot be written at all is a failed tool, not a broken reply.
    bridge.TOOLS["fl_ping"] = (lambda a: {"data": b"\x00"},) + bridge.TOOLS["fl_ping"][1:]
    is_error, text = rpc.tool("fl_ping")
    assert is_error and text.startswith("TypeError: ")
    assert command(bridge, "bg_step")["ok"] is True


def test_retry_hints_are_added_once_each(bridge):
    e = RuntimeError("Operation unsafe at current time; routine is disabled after a fault")
    text = bridge._error_text(e)
    assert text.count("(FL refuses this while it plays or records") == 1
    assert text.endswith("(save your project and restart FL Studio to use it again)")
    assert bridge._error_text(RuntimeError(text)) == "RuntimeError: " + text
    assert bridge._error_text(KeyError("x")) == "KeyError: 'x'"


def test_resources_are_the_guide_and_the_rule_scopes(rpc):
    listed = rpc("resources/list")["result"]["resources"]
    assert [r["uri"] for r in listed] == ["plivetfl://guide/production", "plivetfl://rules/core"]
    guide = rpc("resources/read", {"uri": "plivetfl://guide/production"})["result"]["contents"][0]
    assert guide["mimeType"] == "text/markdown"
    assert guide["text"].startswith("# PlivetFL production guide\n")
    rules = rpc("resources/read", {"uri": "plivetfl://rules/core"})["result"]["contents"][0]
    ids = [r["id"] for r in json.loads(rules["text"])]
    assert ids[0] == "workflow.idle_only" and "mix.loudness" in ids


def test_resources_follow_the_loaded_rule_scopes(rpc, bridge):
    rules = {"core": [{"id": "a", "text": "t", "_origin": "x"}], "fabfilter": []}
    bridge.rule_scopes = lambda: list(rules)
    bridge.scope_rules = lambda scope: rules[scope]
    bridge._strip = lambda r: {k: v for k, v in r.items() if not k.startswith("_")}
    listed = [r for r in rpc("resources/list")["result"]["resources"]
              if r["uri"].startswith("plivetfl://rules/")]
    assert [r["uri"] for r in listed] == ["plivetfl://rules/core", "plivetfl://rules/fabfilter"]
    assert listed[0]["name"] == "Rules: core" and listed[0]["mimeType"] == "application/json"
    content = rpc("resources/read", {"uri": "plivetfl://rules/core"})["result"]["contents"][0]
    assert content["text"] == '[\n {\n  "id": "a",\n  "text": "t"\n }\n]'
    assert rpc("resources/read", {"uri": "plivetfl://rules/other"})["error"]["message"] == \
        "resource not found: plivetfl://rules/other"


def test_the_loader_joins_the_bridge_like_the_build():
    import os
    import re
    import bridge_loader
    generated = os.path.join(os.environ.get("PLIVETFL_BUILD", ""), "generated",
                             "embedded_texts.cpp")
    if not os.path.exists(generated):
        pytest.skip("no build tree with the embedded texts")
    with open(generated) as f:
        source = f.read()
    index = re.search(r'\{"plivetfl_bridge", text_(\d+), (\d+)[,}]', source)
    body = re.search(r"text_%s\[\] = \{([^}]*)\}" % index.group(1), source).group(1)
    data = bytes(int(b) for b in body.replace("\n", "").split(",") if b)[:int(index.group(2))]
    assert data.decode("utf-8") == bridge_loader.bridge_text()
