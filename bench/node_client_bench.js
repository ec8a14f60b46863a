// Run by bench/node_client.sh from clients/node (whose dist/ it loads).
const { spawn } = require("node:child_process");
const { mkdtempSync, rmSync, writeFileSync } = require("node:fs");
const { tmpdir } = require("node:os");
const { join, resolve } = require("node:path");
const { Helper } = require(resolve("dist/src"));

const build = process.argv[2];
const sim = join(build, "helper/vesko-helper-sim");
const seconds = 30;
const world = {
  microphone: { devices: { "7": { rate: 48000, channels: 1, level: 0.25 } }, default: 7 },
  audioCapture: { output: { rate: 48000, channels: 2 }, playing: [{ object: 11, level: 0.5 }] },
  core_audio: { processes: [{ id: 11, pid: 501, bundleID: "org.example.Meeting" }] },
};
const timeline = [{ atMs: seconds * 1000, type: "signal", signal: "SIGTERM" }];

function cpu(start) { const u = process.cpuUsage(start); return (u.user + u.system) / 1e6; }

async function bare(dir) {
  const scenario = join(dir, "s.json");
  writeFileSync(scenario, JSON.stringify({ world, timeline }));
  const start = process.cpuUsage();
  const child = spawn(sim, ["capture-record", "--mic", join(dir, "m.wav"), "--system", join(dir, "s.wav"), "--pcm-out", "3"],
    { stdio: ["ignore", "pipe", "ignore", "pipe"], env: { ...process.env, VESKO_SIM_SCENARIO: scenario } });
  let bytes = 0;
  child.stdio[3].on("data", (b) => { bytes += b.length; });
  child.stdout.on("data", () => {});
  await new Promise((r) => child.on("close", r));
  return { cpu: cpu(start), bytes };
}

async function client(dir) {
  const start = process.cpuUsage();
  const c = new Helper({ binary: sim, scenario: { world, timeline } })
    .capture({ mic: join(dir, "m.wav"), system: join(dir, "s.wav"), pcm: true });
  let bytes = 0;
  const frames = (async () => { for await (const f of c.pcm) if (f.type === "audio") bytes += f.pcm.length + 5; })();
  for await (const _ of c) { /* lines */ }
  await Promise.all([frames, c.exited]);
  return { cpu: cpu(start), bytes };
}

(async () => {
  const dir = mkdtempSync(join(tmpdir(), "vesko-bench-"));
  const rounds = [];
  for (let i = 0; i < 7; i++) rounds.push([await bare(dir), await client(dir)]);
  rmSync(dir, { recursive: true, force: true });
  const median = (xs) => xs.sort((a, b) => a - b)[xs.length >> 1];
  const b = median(rounds.map((r) => r[0].cpu)), c = median(rounds.map((r) => r[1].cpu));
  console.log(`stream of ${seconds} s: ${rounds[0][0].bytes} bytes (bare), ${rounds[0][1].bytes} framed bytes + markers (client)`);
  console.log(`Node CPU, median of 7: bare reader ${(b * 1000).toFixed(1)} ms, client ${(c * 1000).toFixed(1)} ms ` +
    `(${(c / b).toFixed(2)}x); client over bare = ${(((c - b) / seconds) * 100).toFixed(3)} % of the capture's length (goal <= 5 %)`);
})();
