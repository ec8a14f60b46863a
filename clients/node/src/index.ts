export * from "./generated/protocol";
export { Helper, HelperError, HelperProcess, CaptureProcess } from "./helper";
export type { HelperOptions, CaptureOptions, Exit, Permissions, Scenario } from "./helper";
export { PcmFrameStream } from "./pcm";
export type { PcmFrame } from "./pcm";
export { keychain } from "./keychain";
export type { KeychainOptions } from "./keychain";
