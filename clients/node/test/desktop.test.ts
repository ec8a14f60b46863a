// The client against the shipped helper on a private PulseAudio server: a real capture with
// its live stream, stopped by the client.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Helper, PcmFrame } from "../src";
import { all, helper } from "./support";

const hasPulse = spawnSync("sh", ["-c", "command -v pulseaudio && command -v pactl"]).status === 0;
const skip = !hasPulse && "no pulseaudio here";

/** A private PulseAudio server with null devices, stopped when the test ends. */
async function pulse(t: { after: (fn: () => void) => void }) {
  const dir = mkdtempSync(join(tmpdir(), "vesko-node-pa-"));
  const run = join(dir, "run");
  mkdirSync(run, { mode: 0o700 });
  writeFileSync(join(dir, "pa.conf"), [
    "load-module module-null-sink sink_name=speakers", "load-module module-null-sink sink_name=micsink",
    "load-module module-native-protocol-unix", "set-default-sink speakers", "set-default-source micsink.monitor", ""].join("\n"));
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: run };
  const server = spawn("pulseaudio", ["-n", "-F", join(dir, "pa.conf"), "--exit-idle-time=-1", "--daemonize=no",
    "--use-pid-file=no", "--disallow-exit"], { env, stdio: "ignore", detached: true });
  t.after(() => {
    try { process.kill(-server.pid!, "SIGKILL"); } catch { /* gone */ }
    rmSync(dir, { recursive: true, force: true });
  });
  for (let i = 0; spawnSync("pactl", ["info"], { env }).status !== 0; i++) {
    assert.ok(i < 1200, "the audio server did not start");
    await sleep(50);
  }
  return { dir, env };
}

test("a real capture streams both tracks until stop()", { skip, timeout: 180_000 }, async (t) => {
  const { dir, env } = await pulse(t);

  const c = new Helper({ binary: helper, env }).capture({ mic: join(dir, "mic.wav"), system: join(dir, "sys.wav"), pcm: true });
  const frames: PcmFrame[] = [];
  const read = (async () => { for await (const f of c.pcm!) frames.push(f); })();
  const first = await c.next();
  assert.ok(first?.kind === "capture-record" && first.result === "recording", JSON.stringify(first));
  await sleep(1500);
  const [{ lastLine, exit }, lines] = await Promise.all([c.stop(), all(c), read]);
  assert.equal(exit.code, 0, exit.stderr);
  if (lastLine?.kind !== "capture-record" || lastLine.result !== "captured") return assert.fail(JSON.stringify(lastLine));
  assert.ok(lines.every((l) => l.kind !== "capture-record" || l.result !== "unavailable"));
  assert.deepEqual(frames.filter((f) => f.type === "end").map((f) => f.track), ["mic", "system"]);
  assert.ok(c.pcm!.complete);
  const bytes = (track: string) => frames.reduce((n, f) => n + (f.type === "audio" && f.track === track ? f.pcm.length : 0), 0);
  assert.equal(statSync(join(dir, "mic.wav")).size, 44 + bytes("mic"));
  assert.equal(statSync(join(dir, "sys.wav")).size, 44 + bytes("system"));
  assert.ok(bytes("mic") > 0);
});

test("the README's example runs as written", { skip, timeout: 180_000 }, async (t) => {
  const { dir, env } = await pulse(t);
  const root = resolve(__dirname, "../..");
  mkdirSync(join(dir, "node_modules/@kestrovane"), { recursive: true });
  symlinkSync(root, join(dir, "node_modules/@kestrovane/vesko-helper"));
  const readme = readFileSync(resolve(root, "../../README.md"), "utf8");
  const example = /```js\n([\s\S]*?)```/.exec(readme.slice(readme.indexOf("## For host developers")))![1];
  assert.equal(example, readFileSync(join(root, "examples/record-meeting.js"), "utf8"));
  writeFileSync(join(dir, "example.js"), example);
  const out = spawnSync(process.execPath, ["example.js"], { cwd: dir, encoding: "utf8", timeout: 120_000,
    env: { ...env, PATH: `${dirname(helper)}:${env.PATH}` } });
  assert.equal(out.status, 0, out.stderr);
  assert.match(out.stdout, /result: 'recording'/);
  assert.match(out.stdout, /result: 'captured'/);
  assert.match(out.stdout, /^mic \d+ bytes$/m);
  assert.ok(statSync(join(dir, "system.wav")).size > 44);
});
