// The client against the simulated helper: the same scenarios a host's own CI would run.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Helper, HelperError, keychain, PcmFrame } from "../src";
import { all, block, captureWorld, checked, helperSim, keychainSim } from "./support";

const sim = (world: Record<string, unknown> = {}, timeline: object[] = []) =>
  new Helper({ binary: helperSim, scenario: { world, timeline: timeline as never } });

const flags = (atMs: number, fn: boolean) => ({ atMs, type: "key-flags", keycode: 63, fn, control: false, shift: false });
const signal = (atMs: number, name: string) => ({ atMs, type: "signal", signal: name });

test("one-shot calls answer typed lines and fail with the exit code and diagnostic", async () => {
  const voices = checked(await sim({ voices: { voices: [{ name: "Zoe", language: "en-US", quality: 3 }] } }).run("list-voices"));
  assert.deepEqual(voices.voices, [{ id: "Zoe", name: "Zoe", language: "en-US", quality: "premium" }]);
  assert.equal(await sim().version(), "vesko-helper/1");
  assert.deepEqual(await sim().permissions(), { inputMonitoring: false, accessibility: false, requested: false });

  const usage = await sim().run("list-voices", "extra").catch((e) => e);
  assert.ok(usage instanceof HelperError);
  assert.equal(usage.exitCode, 2);
  assert.equal(usage.stderr, "usage: vesko-helper list-voices\n");
  const missing = await new Helper({ binary: "/nonexistent/vesko-helper" }).run("list-voices").catch((e) => e);
  assert.ok(missing instanceof HelperError && missing.exitCode === null);
});

test("fn-listen streams push-to-talk in order and ends with its process", async () => {
  const p = sim({ sim: { endAtMs: 2000 } }, [flags(100, true), flags(300, false), flags(500, true), flags(700, false)]).fnListen();
  assert.deepEqual((await all(p)).map((l) => l.event), ["ready", "down", "up", "down", "up"]);
  const { lastLine, exit } = await p.stop();
  assert.equal(lastLine?.event, "up");
  assert.equal(exit.code, 124); // the simulated run ends when its scenario does
});

async function frames(stream: AsyncIterable<PcmFrame>, slow = false): Promise<PcmFrame[]> {
  const out: PcmFrame[] = [];
  for await (const f of stream) {
    out.push(f);
    if (slow && out.length % 20 === 0) await sleep(2);
  }
  return out;
}

function totals(fs: PcmFrame[]) {
  const bytes = { mic: 0, system: 0 };
  for (const f of fs) if (f.type === "audio") bytes[f.track] += f.pcm.length;
  return { bytes, ends: fs.filter((f) => f.type === "end").map((f) => f.track) };
}

for (const [name, busy] of [["", false], [" to a blocked event loop and a slow consumer", true]] as const) {
  test("a meeting capture streams both tracks and their end markers" + name, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), "vesko-node-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const c = sim(captureWorld, [signal(6000, "SIGTERM")]).capture({ mic: join(dir, "mic.wav"), system: join(dir, "sys.wav"), pcm: true });
    if (busy) block(1000);
    const [lines, fs] = await Promise.all([all(c), frames(c.pcm!, busy)]);
    const { exit, lastLine } = await c.stop();
    assert.equal(exit.code, 0, exit.stderr);
    assert.equal(lines[0].kind === "capture-record" && lines[0].result, "recording");
    if (lastLine?.kind !== "capture-record" || lastLine.result !== "captured") return assert.fail(JSON.stringify(lastLine));
    const { bytes, ends } = totals(fs);
    assert.deepEqual(ends, ["mic", "system"]);
    assert.ok(c.pcm!.complete);
    // The stream carries what the files hold (44-byte WAV headers).
    assert.ok(bytes.mic > 0 && bytes.system > 0);
    assert.equal(statSync(join(dir, "mic.wav")).size, 44 + bytes.mic);
    assert.equal(statSync(join(dir, "sys.wav")).size, 44 + bytes.system);
  });
}

test("a helper that dies mid-capture ends the stream without markers and rejects nothing", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "vesko-node-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const c = sim(captureWorld, [signal(3000, "SIGKILL")]).capture({ mic: join(dir, "m.wav"), system: join(dir, "s.wav"), pcm: true });
  const [lines, fs] = await Promise.all([all(c), frames(c.pcm!)]);
  const { exit } = await c.stop();
  assert.equal(exit.signal, "SIGKILL");
  assert.ok(lines.length >= 1 && totals(fs).bytes.mic > 0);
  assert.deepEqual(totals(fs).ends, []);
  assert.equal(c.pcm!.complete, false);
});

test("the keychain answers its one reply", async () => {
  const env = { ...process.env, VESKO_SIM_SCENARIO: "" };
  assert.deepEqual(await keychain({ op: "read", account: "a" }, { binary: keychainSim, env }), { ok: true, value: null });
  assert.deepEqual(await keychain({ op: "read", account: "" }, { binary: keychainSim, env }), { ok: false, code: "bad-request" });
});
