import { Readable } from "node:stream";

/** One item of the live stream: a chunk of a track, or the marker that the track ended. */
export type PcmFrame =
  | { readonly type: "audio"; readonly track: "mic" | "system"; /** 16-bit signed LE mono at 16000 Hz */ readonly pcm: Buffer }
  | { readonly type: "end"; readonly track: "mic" | "system" };

const TRACKS: Record<number, PcmFrame["track"]> = { 0x6d: "mic", 0x74: "system", 0x4d: "mic", 0x54: "system" };

/**
 * The frames of a `--pcm-out` descriptor as an object-mode Readable. It pauses its source while
 * the consumer is behind, so a slow consumer holds the helper's writer back rather than growing
 * memory here (the helper keeps its files whole whatever the stream does). When the source ends,
 * `complete` tells whether every track's end marker arrived: end of file without them means the
 * capture did not finish normally.
 */
export class PcmFrameStream extends Readable {
  private pending: Buffer = Buffer.alloc(0);
  private readonly ended = new Set<PcmFrame["track"]>();
  private readonly expected: number;
  private finished = false;
  /** Bytes of a frame cut off by the end of the stream (a helper that died mid-write). */
  truncatedBytes = 0;

  constructor(private readonly source: Readable, tracks: 1 | 2) {
    super({ objectMode: true, highWaterMark: 64 });
    this.expected = tracks;
    source.on("data", (chunk: Buffer) => this.parse(chunk));
    source.on("end", () => this.finish());
    source.on("error", () => this.finish()); // a closed pipe reads as the end; `complete` tells
  }

  /** Every end marker arrived. */
  get complete(): boolean {
    return this.ended.size === this.expected;
  }

  override _read(): void {
    this.source.resume();
  }

  override _destroy(error: Error | null, callback: (error?: Error | null) => void): void {
    this.source.destroy();
    callback(error);
  }

  private parse(chunk: Buffer): void {
    const data = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    let offset = 0;
    let wantsMore = true;
    while (offset < data.length) {
      const tag = data[offset];
      const track = TRACKS[tag];
      if (track === undefined) {
        this.destroy(new Error(`not a PCM frame stream: tag byte 0x${tag.toString(16)} at a frame start`));
        return;
      }
      if (tag === 0x4d || tag === 0x54) {
        this.ended.add(track);
        wantsMore = this.push({ type: "end", track });
        offset += 1;
        continue;
      }
      if (data.length - offset < 5) break;
      const length = data.readUInt32LE(offset + 1);
      if (data.length - offset - 5 < length) break;
      // A copy, so a consumer that keeps a frame does not pin the whole chunk.
      const pcm = Buffer.from(data.subarray(offset + 5, offset + 5 + length));
      wantsMore = this.push({ type: "audio", track, pcm });
      offset += 5 + length;
    }
    this.pending = offset < data.length ? Buffer.from(data.subarray(offset)) : Buffer.alloc(0);
    if (!wantsMore) this.source.pause();
  }

  private finish(): void {
    if (this.finished || this.destroyed) return;
    this.finished = true;
    this.truncatedBytes = this.pending.length;
    this.pending = Buffer.alloc(0);
    this.push(null);
  }
}
