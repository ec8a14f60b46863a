import Ajv2020 from "ajv/dist/2020";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

/** The build folder whose programs the tests run. */
export const build = process.env.VESKO_BUILD ?? resolve(__dirname, "../../../../build");
export const protocol = resolve(__dirname, "../../../../protocol");
export const helperSim = join(build, "helper/vesko-helper-sim");
export const helper = join(build, "helper/vesko-helper");
export const keychainSim = join(build, "keychain/vesko-keychain-sim");

const ajv = new Ajv2020({ strict: false, allErrors: true });
const validators = new Map(readdirSync(join(protocol, "lines")).map((f) => [
  f.replace(".schema.json", ""),
  ajv.compile(JSON.parse(readFileSync(join(protocol, "lines", f), "utf8"))),
]));

/** Throws unless the line matches its kind's schema (or the sub-command's, for envelope-less ones). */
export function checked<T>(line: T, command?: string): T {
  const o = line as Record<string, unknown>;
  const kind = (typeof o.kind === "string" ? o.kind : command)!;
  const validate = validators.get(kind);
  if (!validate) throw new Error(`no schema for ${kind}`);
  if (!validate(line)) throw new Error(`${kind}: ${ajv.errorsText(validate.errors)}: ${JSON.stringify(line)}`);
  return line;
}

/** Every line of an iterable of lines, checked. */
export async function all<T>(lines: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const l of lines) out.push(checked(l));
  return out;
}

/** A capture world of the simulated platform: two microphones, two players. */
export const captureWorld = {
  microphone: { devices: { "7": { rate: 48000, channels: 1, level: 0.25 } }, default: 7 },
  audioCapture: { output: { rate: 48000, channels: 2 }, playing: [{ object: 11, level: 0.5 }] },
  core_audio: { processes: [{ id: 11, pid: 501, bundleID: "org.example.Meeting" }] },
};

/** Holds the event loop for `ms`, as a busy host would. */
export function block(ms: number): void {
  const end = Date.now() + ms;
  while (Date.now() < end) { /* busy */ }
}
