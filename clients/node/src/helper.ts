import { spawn, ChildProcess, StdioOptions } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Readable } from "node:stream";
import type { CommandLines, FnEvent, KeyboardEvent, AudioActivity, CaptureRecord, Level, RouteChange,
  Duck, LowerOutput } from "./generated/protocol";
import { PcmFrameStream } from "./pcm";

/** A scenario of the simulated platform (docs/simulation.md). */
export interface Scenario {
  world?: Record<string, unknown>;
  timeline?: ReadonlyArray<{ atMs: number; type: string; [field: string]: unknown }>;
}

export interface HelperOptions {
  /** The program; default "vesko-helper" on PATH, or "vesko-helper-sim" with a scenario. */
  binary?: string;
  /** Run the simulated helper on this scenario instead of the desktop. */
  scenario?: Scenario;
  env?: NodeJS.ProcessEnv;
}

/** How a helper process ended. */
export interface Exit {
  readonly code: number | null;
  readonly signal: NodeJS.Signals | null;
  /** Everything it wrote to standard error. */
  readonly stderr: string;
}

/** A sub-command that ended with a failure: its exit code and its diagnostic. */
export class HelperError extends Error {
  constructor(readonly command: string, readonly exit: Exit) {
    super(`${command}: ${exit.signal ? "killed by " + exit.signal : "exit code " + exit.code}` +
      (exit.stderr ? `: ${exit.stderr.trim()}` : ""));
    this.name = "HelperError";
  }
  get exitCode(): number | null { return this.exit.code; }
  get stderr(): string { return this.exit.stderr; }
}

export interface Permissions {
  readonly inputMonitoring: boolean;
  readonly accessibility: boolean;
  readonly requested: boolean;
}

type OneShot = Exclude<keyof CommandLines, "fn-listen" | "keyboard-watch" | "capture-record" | "duck-others" | "lower-output">;

/** A process's standard output as JSON lines, each handed over whole. */
function lines(stream: Readable, onLine: (line: string) => void): void {
  let pending = "";
  stream.setEncoding("utf8");
  stream.on("data", (chunk: string) => {
    const parts = (pending + chunk).split("\n");
    pending = parts.pop() ?? "";
    for (const line of parts) onLine(line);
  });
}

/**
 * A long-running sub-command. Its lines arrive as events (`for await`, or `next()`), in order,
 * none dropped; the iteration ends when the helper's output ends. `stop()` sends the signal the
 * sub-command stops on and resolves with its last line and how it ended. Nothing here throws
 * into the event loop: a helper that fails to start or dies shows in `exited`.
 */
export class HelperProcess<E> implements AsyncIterable<E> {
  readonly exited: Promise<Exit>;
  private readonly queue: E[] = [];
  private waiters: Array<(r: IteratorResult<E>) => void> = [];
  private outputEnded = false;
  private last: E | undefined;
  private stderr = "";

  constructor(readonly command: string, protected readonly child: ChildProcess, cleanup: () => void) {
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (s: string) => { this.stderr += s; });
    lines(child.stdout!, (line) => this.deliver(JSON.parse(line) as E));
    child.stdout!.on("end", () => this.endOutput());
    this.exited = new Promise<Exit>((resolve) => {
      child.on("error", (e) => { this.stderr += String(e.message); this.endOutput(); resolve(this.exit(null, null)); });
      child.on("close", (code, signal) => { this.endOutput(); resolve(this.exit(code, signal)); });
    }).finally(cleanup);
  }

  /** The last line written so far. */
  get lastLine(): E | undefined { return this.last; }

  get pid(): number | undefined { return this.child.pid; }

  /** The next line, or undefined once the output has ended. */
  async next(): Promise<E | undefined> {
    const r = await this[Symbol.asyncIterator]().next();
    return r.done ? undefined : r.value;
  }

  /** Stops it as its protocol says and waits for the end. A process already gone just reports. */
  async stop(signal: NodeJS.Signals = "SIGTERM"): Promise<{ lastLine: E | undefined; exit: Exit }> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    const exit = await this.exited;
    return { lastLine: this.last, exit };
  }

  [Symbol.asyncIterator](): AsyncIterator<E> {
    return {
      next: () => {
        const value = this.queue.shift();
        if (value !== undefined) return Promise.resolve({ value, done: false });
        if (this.outputEnded) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => this.waiters.push(resolve));
      },
    };
  }

  private deliver(line: E): void {
    this.last = line;
    const waiter = this.waiters.shift();
    if (waiter) waiter({ value: line, done: false });
    else this.queue.push(line);
  }

  private endOutput(): void {
    if (this.outputEnded) return;
    this.outputEnded = true;
    for (const w of this.waiters.splice(0)) w({ value: undefined, done: true });
  }

  private exit(code: number | null, signal: NodeJS.Signals | null): Exit {
    return { code, signal, stderr: this.stderr };
  }
}

/** capture-record, with its live stream when one was asked for. */
export class CaptureProcess extends HelperProcess<CaptureRecord | Level | RouteChange> {
  /** The frames of both tracks, when started with `pcm: true`. */
  readonly pcm: PcmFrameStream | undefined;
  constructor(child: ChildProcess, cleanup: () => void, micOnly: boolean, pcm: boolean) {
    super("capture-record", child, cleanup);
    this.pcm = pcm ? new PcmFrameStream(child.stdio[3] as Readable, micOnly ? 1 : 2) : undefined;
  }
}

export interface CaptureOptions {
  mic: string;
  system: string;
  micOnly?: boolean;
  /** Open the live stream (`--pcm-out` on a pipe of our own). */
  pcm?: boolean;
  systemApps?: readonly string[];
  systemPids?: readonly number[];
}

/** Starts the helper's sub-commands. */
export class Helper {
  constructor(private readonly options: HelperOptions = {}) {}

  /** A one-shot sub-command: its one line, typed; a failure exit rejects with HelperError. */
  async run<C extends OneShot>(command: C, ...args: string[]): Promise<CommandLines[C]> {
    const p = this.spawnLines<CommandLines[C]>(command, args);
    const exit = await p.exited;
    if (exit.code !== 0 || p.lastLine === undefined) throw new HelperError(command, exit);
    return p.lastLine;
  }

  /** `permissions` (with `--request` when asked), parsed. */
  async permissions(request = false): Promise<Permissions> {
    const out = await this.text("permissions", request ? ["--request"] : []);
    const value = (key: string) => new RegExp(`^${key}=(\\w+)$`, "m").exec(out)?.[1];
    return { inputMonitoring: value("input-monitoring") === "granted", accessibility: value("accessibility") === "granted",
      requested: value("requested") === "1" };
  }

  /** `media-key play-pause`: resolves once the key was sent. */
  async mediaKey(): Promise<void> { await this.text("media-key", ["play-pause"]); }

  /** The `--version` line, "vesko-helper/1". */
  async version(): Promise<string> { return (await this.text("--version", [])).trim(); }

  fnListen(): HelperProcess<FnEvent> { return this.spawnLines("fn-listen", []); }
  keyboardWatch(): HelperProcess<KeyboardEvent> { return this.spawnLines("keyboard-watch", []); }
  audioActivityListen(): HelperProcess<AudioActivity> { return this.spawnLines("audio-activity", ["--listen"]); }
  duckOthers(level?: "default" | "min" | "mid" | "max"): HelperProcess<Duck> {
    return this.spawnLines("duck-others", level ? ["--level", level] : []);
  }
  lowerOutput(level?: "default" | "min" | "mid" | "max"): HelperProcess<LowerOutput> {
    return this.spawnLines("lower-output", level ? ["--level", level] : []);
  }

  /** capture-record: stop() sends SIGTERM, the files are completed, then the "captured" line. */
  capture(o: CaptureOptions): CaptureProcess {
    const args = ["--mic", o.mic, "--system", o.system];
    if (o.micOnly) args.push("--mic-only");
    if (o.pcm) args.push("--pcm-out", "3");
    for (const a of o.systemApps ?? []) args.push("--system-app", a);
    for (const p of o.systemPids ?? []) args.push("--system-pid", String(p));
    const { child, cleanup } = this.spawn("capture-record", args, o.pcm ? ["ignore", "pipe", "pipe", "pipe"] : undefined);
    return new CaptureProcess(child, cleanup, o.micOnly ?? false, o.pcm ?? false);
  }

  private spawnLines<E>(command: string, args: string[]): HelperProcess<E> {
    const { child, cleanup } = this.spawn(command, args);
    return new HelperProcess<E>(command, child, cleanup);
  }

  private async text(command: string, args: string[]): Promise<string> {
    const { child, cleanup } = this.spawn(command, args);
    let out = "", err = "";
    child.stdout!.setEncoding("utf8").on("data", (s: string) => { out += s; });
    child.stderr!.setEncoding("utf8").on("data", (s: string) => { err += s; });
    const exit = await new Promise<Exit>((resolve) => {
      child.on("error", (e) => resolve({ code: null, signal: null, stderr: err + e.message }));
      child.on("close", (code, signal) => resolve({ code, signal, stderr: err }));
    }).finally(cleanup);
    if (exit.code !== 0) throw new HelperError(command, exit);
    return out;
  }

  private spawn(command: string, args: string[], stdio: StdioOptions = ["ignore", "pipe", "pipe"]) {
    const env = { ...(this.options.env ?? process.env) };
    let cleanup = () => {};
    const scenario = this.options.scenario;
    if (scenario) {
      const dir = mkdtempSync(join(tmpdir(), "vesko-sim-"));
      writeFileSync(join(dir, "scenario.json"), JSON.stringify({ world: scenario.world ?? {}, timeline: scenario.timeline ?? [] }));
      env.VESKO_SIM_SCENARIO = join(dir, "scenario.json");
      cleanup = () => rmSync(dir, { recursive: true, force: true });
    }
    const binary = this.options.binary ?? (scenario ? "vesko-helper-sim" : "vesko-helper");
    const child = spawn(binary, [command, ...args], { stdio, env });
    return { child, cleanup };
  }
}
