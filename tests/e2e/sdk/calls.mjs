// Runs the tool calls and resource reads a test gives (one JSON argument:
// {"calls": [[name, args], ...], "resources": [uri, ...]}) the way an
// assistant's client does, and prints the tools listed and every answer.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const plan = JSON.parse(process.argv[2] ?? "{}");
const url = new URL(process.argv[3] ?? "http://127.0.0.1:47800/mcp");
const client = new Client({ name: "plivetfl-e2e-calls", version: "1.0.0" });
const report = { calls: [], resources: {} };

try {
  await client.connect(new StreamableHTTPClientTransport(url));
  report.tools = (await client.listTools()).tools.map((t) => t.name);
  for (const [name, args] of plan.calls ?? []) {
    const result = await client.callTool({ name, arguments: args ?? {} }, undefined, { timeout: 120000 });
    report.calls.push({ name, isError: result.isError ?? false, text: result.content?.[0]?.text ?? "" });
  }
  for (const uri of plan.resources ?? []) {
    const read = await client.readResource({ uri });
    report.resources[uri] = read.contents?.[0]?.text ?? null;
  }
  await client.close();
} catch (e) {
  report.error = String(e?.message ?? e);
}
console.log(JSON.stringify(report));
