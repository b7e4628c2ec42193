// Parses a PowerShell script with tree-sitter's PowerShell grammar and prints
// what the setup-script test compares, as one JSON line: the error and
// missing nodes, the script's parameters, its functions and the arguments of
// every call of each function it names.
//   node parse.mjs SCRIPT [FUNCTION...]
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Parser, Language } from "web-tree-sitter";

const here = dirname(fileURLToPath(import.meta.url));
const [script, ...watched] = process.argv.slice(2);
await Parser.init();
const grammar = join(here, "node_modules", "tree-sitter-powershell", "tree-sitter-powershell.wasm");
const parser = new Parser();
parser.setLanguage(await Language.load(grammar));
const tree = parser.parse(readFileSync(script, "utf8"));

const out = { errors: [], params: [], functions: [], calls: {} };
for (const name of watched) out.calls[name] = [];

function visit(node, inFunction) {
  if (node.type === "ERROR" || node.isMissing) {
    out.errors.push({ line: node.startPosition.row + 1, type: node.isMissing ? "missing " + node.type : "error",
                      text: node.text.slice(0, 80) });
  }
  if (node.type === "param_block" && !inFunction) {
    for (const p of node.descendantsOfType("script_parameter")) {
      const v = p.namedChildren.find((c) => c.type === "variable");
      if (v) out.params.push(v.text);
    }
  }
  if (node.type === "function_statement") {
    const name = node.namedChildren.find((c) => c.type === "function_name");
    if (name) out.functions.push(name.text);
  }
  if (node.type === "command") {
    const name = node.childForFieldName("command_name");
    if (name && name.text in out.calls) {
      const elements = node.childForFieldName("command_elements");
      const args = elements ? elements.namedChildren.filter((c) => c.type !== "command_argument_sep") : [];
      out.calls[name.text].push({ line: node.startPosition.row + 1, args: args.map((a) => a.text) });
    }
  }
  for (const child of node.children) visit(child, inFunction || node.type === "function_statement");
}
visit(tree.rootNode, false);
console.log(JSON.stringify(out));
