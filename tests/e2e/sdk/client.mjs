// Talks to the plug-in's MCP endpoint the way an assistant's client does, and
// prints what it saw as one JSON document.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2] ?? "http://127.0.0.1:47800/mcp");
const client = new Client({ name: "plivetfl-e2e", version: "1.0.0" });
const report = {};

try {
  await client.connect(new StreamableHTTPClientTransport(url));
  report.server = client.getServerVersion();
  report.instructions = client.getInstructions() ?? null;
  const tools = await client.listTools();
  report.tools = tools.tools.map((t) => t.name);
  report.calls = {};
  for (const name of ["fl_ping", "fl_ready"]) {
    const result = await client.callTool({ name, arguments: {} });
    report.calls[name] = { isError: result.isError ?? false, text: result.content?.[0]?.text ?? "" };
  }
  const resources = await client.listResources();
  report.resources = resources.resources.map((r) => r.uri);
  if (report.resources.includes("plivetfl://guide/production")) {
    const guide = await client.readResource({ uri: "plivetfl://guide/production" });
    report.guide_length = guide.contents?.[0]?.text?.length ?? 0;
    report.guide_head = guide.contents?.[0]?.text?.split("\n")[0] ?? null;
  }
  if (report.resources.includes("plivetfl://rules/core")) {
    const rules = await client.readResource({ uri: "plivetfl://rules/core" });
    report.core_rules = JSON.parse(rules.contents?.[0]?.text ?? "[]").map((r) => r.id);
  }
  await client.close();
} catch (e) {
  report.error = String(e?.message ?? e);
}
console.log(JSON.stringify(report));
