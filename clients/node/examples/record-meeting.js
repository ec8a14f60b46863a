const { Helper } = require("@kestrovane/vesko-helper");

async function main() {
  const capture = new Helper().capture({ mic: "mic.wav", system: "system.wav", pcm: true });
  capture.pcm.on("data", (frame) => frame.type === "audio" && console.log(frame.track, frame.pcm.length, "bytes"));
  console.log(await capture.next());                    // the "recording" line
  setTimeout(() => capture.stop(), 5000);               // SIGTERM: both files completed
  for await (const line of capture) console.log(line);  // "level" lines, then "captured"
}
main();
