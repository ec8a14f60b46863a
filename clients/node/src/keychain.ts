import { spawn } from "node:child_process";
import type { KeychainReply, KeychainRequest } from "./generated/protocol";

export interface KeychainOptions {
  /** Default "vesko-keychain" on PATH; "vesko-keychain-sim" for tests. */
  binary?: string;
  env?: NodeJS.ProcessEnv;
}

/**
 * One request to vesko-keychain and its reply. The program always exits 0 and reports its outcome
 * in "ok"; a program that cannot be started or writes no reply rejects.
 */
export function keychain(request: KeychainRequest, options: KeychainOptions = {}): Promise<KeychainReply> {
  return new Promise((resolve, reject) => {
    const child = spawn(options.binary ?? "vesko-keychain", [], { stdio: ["pipe", "pipe", "ignore"], env: options.env ?? process.env });
    let out = "";
    child.stdout.setEncoding("utf8").on("data", (s: string) => { out += s; });
    child.on("error", reject);
    child.stdin.on("error", () => {}); // a program that died early shows as a missing reply
    child.on("close", (code, signal) => {
      try {
        if (code !== 0 || !out.endsWith("\n")) throw new Error(`vesko-keychain gave no reply (exit ${code ?? signal})`);
        resolve(JSON.parse(out) as KeychainReply);
      } catch (e) {
        reject(e);
      }
    });
    child.stdin.end(JSON.stringify(request));
  });
}
