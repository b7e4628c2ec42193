"""The official MCP TypeScript SDK client against the development host."""
import json
import os
import subprocess

import pytest

from devhost import DevHost, project_version

SDK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sdk")


@pytest.fixture(scope="module")
def sdk():
    # scripts/deps installs the pinned SDK; the test run itself fetches nothing.
    assert os.path.isdir(os.path.join(SDK_DIR, "node_modules", "@modelcontextprotocol", "sdk")), \
        "the MCP SDK is not installed in tests/e2e/sdk: run scripts/deps"
    return SDK_DIR


def test_sdk_client_lists_the_tools_and_calls_ping_and_ready(sdk):
    with DevHost() as host:
        out = subprocess.run(["node", os.path.join(sdk, "client.mjs")], capture_output=True, text=True,
                             timeout=120, cwd=sdk)
        assert out.returncode == 0, out.stderr
        report = json.loads(out.stdout)
        assert "error" not in report, report.get("error")
        assert report["server"] == {"name": "plivetfl", "version": project_version()}
        assert len(report["tools"]) == 58
        assert len(set(report["tools"])) == 58
        assert "fl_ping" in report["tools"] and "fl_ready" in report["tools"]
        assert report["calls"]["fl_ping"]["isError"] is False, report["calls"]["fl_ping"]
        assert report["calls"]["fl_ready"]["text"], report["calls"]["fl_ready"]
        assert "mcp tools/list -> ok" in host.log()
        instructions = report["instructions"]
        assert len(instructions) <= 1500
        assert instructions.startswith("PlivetFL controls the running FL Studio. Full guide: "
                                       "plivetfl://guide/production; rules: fl_rules; profile: "
                                       "fl_profile.\n")
        assert report["resources"][:2] == ["plivetfl://guide/production", "plivetfl://rules/core"]
        assert report["guide_head"] == "# PlivetFL production guide"
        assert report["core_rules"][0] == "workflow.idle_only" and len(report["core_rules"]) == 23
