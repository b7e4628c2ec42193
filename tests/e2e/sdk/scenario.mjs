// Builds a small song through the plug-in's FL tools the way an assistant
// would, and prints every tool's answer as one JSON document.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const exportPath = process.argv[2];
const url = new URL(process.argv[3] ?? "http://127.0.0.1:47800/mcp");
const client = new Client({ name: "plivetfl-e2e-song", version: "1.0.0" });
const report = { steps: [] };

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  const text = result.content?.[0]?.text ?? "";
  let value = text;
  try { value = JSON.parse(text); } catch { /* an error text stays text */ }
  report.steps.push({ name, args, isError: result.isError ?? false, value });
  if (result.isError) throw new Error(name + ": " + text);
  return value;
}

try {
  await client.connect(new StreamableHTTPClientTransport(url));
  const c = (await call("fl_add_instrument", { plugin: "Serum 2" })).channel;
  const p = (await call("fl_new_pattern", {})).pattern;
  const notes = [0, 1, 2, 3].map((i) => ({ note: 48 + 3 * i, time: i, length: 0.5, velocity: 0.8 }));
  await call("fl_write_notes", { channel: c, pattern: p, notes });
  report.counted = (await call("fl_count_notes", { channel: c, pattern: p })).fl_result;
  const clip = await call("fl_playlist_add", { pattern: p, bar: 1, track: 6 });
  report.listed = (await call("fl_playlist_list", {})).find((e) => e.index === clip.index) ?? null;
  report.set_text = await call("fl_plugin_set_text", { index: c, values: { "Filter 1 Freq": "180 Hz" } });
  report.params = await call("fl_plugin_params", { index: c, match: "Filter 1 Freq" });
  await call("fl_mixer_add_effect", { plugin: "Fruity Balance", track: 1 });
  report.sidechain = await call("fl_sidechain", { track: 1 });
  report.clips_on_11 = (await call("fl_playlist_list", {})).filter((e) => e.track === 11).length;
  report.state = await call("fl_plugin_state", { channel: c });
  report.export_start = await call("fl_export", { path: exportPath });
  for (let i = 0; i < 600; i++) {
    const status = await call("fl_export", { action: "status" });
    if (status.state === "done") { report.export = status; break; }
    await new Promise((r) => setTimeout(r, 200));
  }
  report.steps = report.steps.filter((s) => !(s.name === "fl_export" && s.value?.state === "exporting"));
  await client.close();
} catch (e) {
  report.error = String(e?.message ?? e);
}
console.log(JSON.stringify(report));
