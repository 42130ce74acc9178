// The peers of the voice scenarios: a private sound server with a test microphone (a null sink
// fed with synthetic speech and a source remapped from its monitor) and the speech-to-text
// stand-in over TLS with its own test authority. Both run as children stopped by their PIDs; the
// companion reaches them through PULSE_SERVER, QORV_ELEVENLABS_URL and SSL_CERT_FILE.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFile } = require("child_process");
const lib = require("./lib");

const SINK = "micfeed";
const MICROPHONE = "testmic";
const API_KEY = "sk_e2e_3f9d2c41b8a7e6d5";

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env }, (err, stdout, stderr) => {
      if (err) reject(new Error(file + " " + args.join(" ") + ": " + (stderr || err.message)));
      else resolve(stdout);
    });
  });
}

class VoicePeers {
  // binDir holds qorv-sttserver; env is the children's environment (its XDG_RUNTIME_DIR and HOME
  // are the private ones).
  async start(dirs, env, binDir) {
    this.dir = path.join(dirs.root, "voice");
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    this.env = Object.assign({}, env, { PULSE_SERVER: "unix:" + path.join(env.XDG_RUNTIME_DIR, "pulse/native") });
    const script = path.join(this.dir, "test.pa");
    fs.writeFileSync(
      script,
      "load-module module-native-protocol-unix auth-anonymous=1\n" +
        "load-module module-null-sink sink_name=" + SINK + " format=s16le rate=16000 channels=1 norewinds=1\n"
    );
    this.pulse = new lib.Child("pulseaudio", "/usr/bin/pulseaudio", ["--daemonize=no", "--system=no", "--exit-idle-time=-1", "-n", "-F", script, "--log-target=stderr"], this.env, dirs.logs);
    await lib.until("the sound server", () => run("/usr/bin/pactl", ["info"], this.env).then(() => true), 20000, 100);
    await this.plug();

    this.stt = new lib.Child("sttserver", path.join(binDir, "qorv-sttserver"), ["--listen", "127.0.0.1:0", "--tls", path.join(this.dir, "tls"), "--api-key", API_KEY], env, dirs.logs);
    this.sttURL = (await this.stt.line(/^ready (wss:\/\/\S+)/))[1];
    return {
      PULSE_SERVER: this.env.PULSE_SERVER,
      QORV_ELEVENLABS_URL: this.sttURL,
      SSL_CERT_FILE: path.join(this.dir, "tls/ca.pem"),
    };
  }

  // The test microphone appears (again) and is the default source.
  async plug() {
    const out = await run("/usr/bin/pactl", ["load-module", "module-remap-source", "master=" + SINK + ".monitor", "source_name=" + MICROPHONE, "source_properties=device.description=Test_Microphone"], this.env);
    this.micModule = out.trim();
    await run("/usr/bin/pactl", ["set-default-source", MICROPHONE], this.env);
  }

  async unplug() {
    await run("/usr/bin/pactl", ["unload-module", this.micModule], this.env);
  }

  // espeak-ng says the text, sox makes it 16 kHz mono S16LE, pacat plays it into the sink.
  async say(text, name) {
    const wav = path.join(this.dir, name + ".wav");
    const raw = path.join(this.dir, name + ".raw");
    await run("/usr/bin/espeak-ng", ["-w", wav, text], this.env);
    await run("/usr/bin/sox", [wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw], this.env);
    await run("/usr/bin/pacat", ["--playback", "--device=" + SINK, "--raw", "--format=s16le", "--rate=16000", "--channels=1", raw], this.env);
  }

  // The stand-in's events (one JSON object per stdout line after "ready").
  events() {
    return this.stt.out
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
  }

  async stop() {
    if (this.stt) await this.stt.stop();
    if (this.pulse) await this.pulse.stop();
  }
}

module.exports = { VoicePeers, API_KEY, MICROPHONE };
