// TypeScript types from the protocol's JSON Schemas: one type per line kind (named by the
// schema's title), the keychain's request and reply, and the map from sub-command to the
// lines it writes. Handles the subset the schemas use: objects, arrays, const, enum, oneOf,
// local $refs, and the primitive types.
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from "node:fs";
import { join, dirname } from "node:path";

const [protocol, out] = process.argv.slice(2);
const defs = [];

function type(schema, title) {
  if (schema.$ref) return title + "_" + schema.$ref.split("/").pop();
  if ("const" in schema) return JSON.stringify(schema.const);
  if (schema.enum) return schema.enum.map((v) => JSON.stringify(v)).join(" | ");
  if (schema.oneOf) return schema.oneOf.map((s) => "(" + type(s, title) + ")").join(" | ");
  if (Array.isArray(schema.type)) return schema.type.map((t) => type({ ...schema, type: t }, title)).join(" | ");
  switch (schema.type) {
    case "string": return "string";
    case "number": case "integer": return "number";
    case "boolean": return "boolean";
    case "null": return "null";
    case "array": return "readonly (" + type(schema.items, title) + ")[]";
    case "object": {
      const required = new Set(schema.required ?? []);
      const fields = Object.entries(schema.properties ?? {}).map(
        ([k, v]) => `readonly ${JSON.stringify(k)}${required.has(k) ? "" : "?"}: ${type(v, title)};`);
      if (schema.additionalProperties && schema.additionalProperties !== true)
        fields.push(`readonly [key: string]: ${type(schema.additionalProperties, title)};`);
      return "{ " + fields.join(" ") + " }";
    }
  }
  throw new Error("schema construct not handled: " + JSON.stringify(schema).slice(0, 200));
}

function emit(schema) {
  for (const [name, def] of Object.entries(schema.$defs ?? {}))
    defs.push(`export type ${schema.title}_${name} = ${type(def, schema.title)};`);
  defs.push(`/** ${schema.description} */\nexport type ${schema.title} = ${type(schema, schema.title)};`);
}

const kinds = {};
for (const file of readdirSync(join(protocol, "lines")).sort()) {
  const schema = JSON.parse(readFileSync(join(protocol, "lines", file), "utf8"));
  emit(schema);
  kinds[file.replace(".schema.json", "")] = schema.title;
}
for (const file of ["request", "reply"])
  emit(JSON.parse(readFileSync(join(protocol, "keychain", file + ".schema.json"), "utf8")));

const commands = JSON.parse(readFileSync(join(protocol, "commands.json"), "utf8")).commands;
const map = Object.entries(commands)
  .filter(([, c]) => c.lines)
  .map(([name, c]) => `  ${JSON.stringify(name)}: ${c.lines.map((k) => kinds[k]).join(" | ") || "never"};`);
defs.push("/** The lines each sub-command writes. */\nexport interface CommandLines {\n" + map.join("\n") + "\n}");
defs.push("/** Each sub-command's usage text (exit code 2) and the diagnostics of its other exits. */\n" +
  "export const commands = " + JSON.stringify(commands, null, 2) + " as const;");
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, "// Generated from protocol/ by scripts/generate-types.mjs; do not edit.\n\n" + defs.join("\n\n") + "\n");
