"""Starting and stopping the development host with the plug-in."""
import json
import signal
import socket

from devhost import DevHost, port_open, project_version


def test_port_taken_the_plugin_still_loads():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 47800))
    holder.listen(1)
    try:
        h = DevHost(wait_for_port=False)
        h.wait_until(lambda: "mcp http: " in h.log(), "the server's failure in the log")
        assert "mcp http: cannot listen on 127.0.0.1:47800" in h.log()
        assert "(owns pipe)" in h.log()
        assert h.proc.poll() is None, "the host keeps running"
        assert h.stop(signal.SIGINT) == 0
    finally:
        holder.close()


def test_two_instances_and_a_clean_stop():
    with DevHost("--instances", "2") as h:
        # The port opens with the first instance; the second is created after it.
        h.wait_until(lambda: h.log().count("instance created in host 'plivetfl-host'") >= 2, "the second instance")
        log = h.log()
        assert log.count("instance created in host 'plivetfl-host'") == 2
        assert log.count("(owns pipe)") == 1
        assert h.stop() == 0
    assert not port_open(), "the last instance stopped the server"


def test_the_pipe_answers_one_line_per_command():
    import os
    import subprocess
    with DevHost() as h:
        path = os.path.join(h.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        h.wait_until(lambda: os.path.exists(path), "the pipe")
        # The first command binds FL's Python and compiles the bridge: socat waits
        # for the replies after its input ends instead of its default half second.
        out = subprocess.run(["socat", "-t", "30", "-", "UNIX-CONNECT:" + path], input='{"cmd":"ping"}\n{"cmd":"x"}\n',
                             capture_output=True, text=True, timeout=30).stdout
        lines = [json.loads(line) for line in out.splitlines()]
        assert len(lines) == 2, out
        assert lines[0]["ok"] is True and lines[0]["result"]["bridge"] == project_version()
        assert lines[1] == {"id": None, "ok": False, "error": "KeyError: \"unknown command 'x'\""}
        assert oct(os.stat(path).st_mode & 0o777) == "0o600"


def ping_reply():
    from devhost import http_exchange, post
    reply = http_exchange(post('{"jsonrpc":"2.0","id":1,"method":"ping"}'))
    return json.loads(reply.partition(b"\r\n\r\n")[2])


def test_without_an_mcp_session_the_plugin_uses_its_own_script_session():
    with DevHost("--script-session") as h:
        assert ping_reply()["result"] == {}
        assert "python: ready in PlivetFL's FL script session (no FL MCP session in this FL version); " \
               "bridge.py from embedded" in h.log()


def test_an_fl_before_2025_is_refused_by_name():
    with DevHost("--script-session", "--fl-version", "24"):
        reply = ping_reply()
        assert reply["error"]["code"] == -32000
        assert reply["error"]["message"] == (
            "FL Python unavailable: FL Studio 2024 is not supported by PlivetFL (FL Studio 2025 or newer)")


def host_run(*args):
    import os
    import subprocess
    from devhost import BUILD
    return subprocess.run([os.path.join(BUILD, "plivetfl-host"), *args], capture_output=True, text=True, timeout=60)


def test_help_lists_every_option_and_the_readme_documents_them():
    import os
    import re
    run = host_run("--help")
    assert run.returncode == 0, run.stderr
    usage_options = set(re.findall(r"\[(--[a-z-]+)", run.stdout.split("\n\n")[0]))
    described = set(re.findall(r"^  (--[a-z-]+)", run.stdout, re.M))
    assert usage_options == described, (usage_options, described)
    assert "--plugin" in described
    readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
    in_readme = set(re.findall(r"^\| `(--[a-z-]+)", readme, re.M))
    assert in_readme == described, (in_readme, described)


def test_bad_options_and_a_missing_plugin_say_what_is_wrong():
    cases = [
        (("--bogus",), 2, "unknown option '--bogus'"),
        (("--instances", "9"), 2, "--instances takes 1 to 8"),
        (("--plugin", "/nonexistent/x.clap", "--seconds", "1"), 1, "/nonexistent/x.clap"),
    ]
    for args, status, text in cases:
        run = host_run(*args)
        assert run.returncode == status, (args, run.returncode, run.stderr)
        assert text in run.stderr, (args, run.stderr)


def test_pipe_replies_carry_the_command_id_reload_included():
    import os
    import subprocess
    cases = [('{"cmd":"reload","id":"r1"}', "r1"), ('{"cmd":"reload","id":7}', 7), ('{"cmd":"reload"}', None),
             ('{"cmd":"native.info","id":[1]}', [1]), ('{"cmd":"ping","id":{"a":1}}', {"a": 1})]
    with DevHost() as h:
        path = os.path.join(h.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        h.wait_until(lambda: os.path.exists(path), "the pipe")
        out = subprocess.run(["socat", "-t", "30", "-", "UNIX-CONNECT:" + path], input="".join(c + "\n" for c, _ in cases),
                             capture_output=True, text=True, timeout=60).stdout
        replies = [json.loads(line) for line in out.splitlines()]
    assert len(replies) == len(cases), out
    for (line, expected), reply in zip(cases, replies):
        assert reply["id"] == expected, (line, reply)
        assert reply["ok"] is True, (line, reply)


def test_a_discarded_host_takes_its_home_and_the_workers_left_in_it():
    import gc
    import os
    import subprocess
    import time
    h = DevHost()
    root = h.root
    # A worker as the plug-in starts one: a process group of its own that outlives
    # the host and goes on writing into the home.
    worker = subprocess.Popen(["sh", "-c", 'while :; do mkdir -p "$HOME/job/slices"; : > "$HOME/job/slices/x"; sleep 0.01; done'],
                              env=h.env, start_new_session=True)
    h.wait_until(lambda: os.path.exists(os.path.join(root, "job", "slices", "x")), "the worker's first file")
    h.stop()
    del h
    gc.collect()
    worker.wait(timeout=10)     # raises while the worker still runs
    time.sleep(0.2)
    assert not os.path.exists(root)
