// End-to-end run of the web UI: the real browser shell (qorv-companion --browser) and the real
// stand-in service (qorv-devserver), driven through headless Chromium.
//
//   node e2e/run.js <qorv-companion> <qorv-devserver> [screenshot folder]
//
// With QORV_E2E_WINE naming a Wine runner, <qorv-companion> is the Windows build (the .exe), run
// under Wine in a prefix of the run's own; the scenarios that cannot apply there are left out,
// each with its reason printed.
//
// The scenarios share one companion process and build on each other (pairing first, the log
// flood last). Each prints "ok" or "not ok"; any failure makes the exit status 1. They live in
// e2e/scenarios/, one file per part of the page, and run in the order of SCENARIO_FILES.
"use strict";

const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const lib = require("./lib");
const h = require("./harness");
const { VoicePeers } = require("./voice_peers");

const [companionBin, devserverBin, shotDirArg] = process.argv.slice(2);
h.shotDir = path.resolve(shotDirArg || "test-output/e2e");
h.REPLAY = process.env.QORV_E2E_REPLAY || path.resolve(__dirname, "../../shared/testdata/replays/Chapter4_Season5.replay");
const CHROMIUM = process.env.QORV_E2E_CHROMIUM || "/usr/bin/chromium";

// A new file in e2e/scenarios/ joins by its name here, at the point of the story where it needs
// the page to be (paired and delivering after "pairing"; developer mode after "developer").
const SCENARIO_FILES = ["landing", "pairing", "matches", "pubg", "settings", "voice", "developer", "updates", "views", "camera", "log"];
// What the Windows build under Wine cannot show here.
const WINE_SKIPS = {
  voice: "the scenario names the sound server's sources and trusts its stand-in by SSL_CERT_FILE, which the Windows build does not read (the Windows microphone's own test under Wine covers it)",
  camera: "calibration paints on a desktop that OBS watches; this run has none (the Windows build's own calibration test covers it)",
};
const skipped = SCENARIO_FILES.filter((name) => lib.WINE && WINE_SKIPS[name]);
for (const name of SCENARIO_FILES) if (!skipped.includes(name)) require("./scenarios/" + name);

const results = [];

async function platformOf(uiURL) {
  const u = new URL(uiURL);
  const res = await fetch(u.origin + "/call", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Qorv-Key": u.searchParams.get("k") },
    body: JSON.stringify({ name: "main.SettingsService.Platform", args: [] }),
  });
  if (!res.ok) throw new Error("SettingsService.Platform answered " + res.status + ": " + (await res.text()));
  return (await res.json()).result;
}

async function main() {
  for (const [what, p] of [["qorv-companion", companionBin], ["qorv-devserver", devserverBin], ["chromium", CHROMIUM], ["test replay", h.REPLAY]]) {
    if (!p || !fs.existsSync(p)) {
      console.error("not ok - " + what + " not found at " + p);
      process.exit(1);
    }
  }
  for (const name of skipped) console.log("skip - " + name + ": " + WINE_SKIPS[name]);
  fs.mkdirSync(h.shotDir, { recursive: true });
  // A failure's picture is of this run only.
  for (const n of fs.readdirSync(h.shotDir)) if (/^failed-\d+\.png$/.test(n)) fs.rmSync(path.join(h.shotDir, n));
  h.dirs = lib.makeHome(lib.tempRoot());
  const env = lib.childEnv(h.dirs);

  // The companion runs from a copy so that an update replaces the copy, never the build output.
  h.exe = path.join(h.dirs.bin, path.basename(companionBin));
  fs.copyFileSync(companionBin, h.exe);
  fs.chmodSync(h.exe, 0o755);

  const devserver = new lib.Child("devserver", devserverBin, ["--listen", "127.0.0.1:0", "--data", h.dirs.devdata, "--manifest", path.join(h.dirs.release, "latest.json")], env, h.dirs.logs);
  let browser;
  try {
    // The sound server and the speech-to-text stand-in, for the voice scenarios.
    if (!skipped.includes("voice")) {
      h.voice = new VoicePeers();
      Object.assign(env, await h.voice.start(h.dirs, env, path.dirname(devserverBin)));
    }
    h.devURL = (await devserver.line(/^listening on (http:\/\/\S+)/))[1];
    lib.writeConfig(h.dirs, { server_url: h.devURL, demos_dir: lib.companionPath(h.dirs.demos), scribe_device_id: h.UNPLUGGED_MIC });

    h.companion = lib.companion("companion", h.exe, ["--browser"], env, h.dirs.logs);
    const uiURL = (await h.companion.line(/^ui: (http:\/\/127\.0\.0\.1:\d+\/\S*)/))[1];

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    h.ctx = await browser.newContext({ viewport: { width: 900, height: 620 }, timezoneId: "UTC", locale: "en-GB" });
    h.page = await h.ctx.newPage();
    const state = { requests: [], calls: [] };
    h.page.on("request", (r) => {
      state.requests.push(r.url());
      if (r.method() === "POST" && new URL(r.url()).pathname === "/call") state.calls.push(JSON.parse(r.postData()).name);
    });
    h.page.on("websocket", (ws) => state.requests.push(ws.url()));
    const pageErrors = [];
    h.page.on("pageerror", (e) => pageErrors.push(e.message));
    // What the platform allows; the scenarios check what this one must show. Asked beside the
    // page, so that the page's own calls stay as it makes them.
    h.platform = await platformOf(uiURL);
    await h.page.goto(uiURL);
    if (lib.WINE && h.platform.os !== "windows") throw new Error("the companion under Wine says it runs on " + JSON.stringify(h.platform.os));

    for (const s of h.scenarios) {
      const started = Date.now();
      try {
        await s.fn(state);
        if (pageErrors.length) fail("script errors in the page: " + pageErrors.splice(0).join("; "));
        results.push({ name: s.name, ok: true });
        console.log("ok - " + s.name + " (" + ((Date.now() - started) / 1000).toFixed(1) + "s)");
      } catch (err) {
        results.push({ name: s.name, ok: false });
        console.log("not ok - " + s.name + ": " + err.message);
        await h.page.screenshot({ path: path.join(h.shotDir, "failed-" + results.length + ".png") }).catch(() => {});
      }
    }
  } catch (err) {
    results.push({ name: "setup", ok: false });
    console.log("not ok - setup: " + err.message);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (h.companion) {
      const ended = await h.companion.stop();
      if (ended.code !== 0 && ended.signal !== "SIGTERM") {
        results.push({ name: "companion exit", ok: false });
        console.log("not ok - the companion ended with " + JSON.stringify(ended) + "; its log: " + path.join(h.dirs.logs, "companion.log"));
      }
    }
    await devserver.stop();
    if (h.voice) await h.voice.stop();
  }
  const failed = results.filter((r) => !r.ok).length;
  console.log((failed ? "FAILED: " + failed + " of " + results.length + " failed" : "PASSED: all " + results.length) + "; screenshots in " + h.shotDir + "; logs in " + h.dirs.logs);
  // A failed run keeps its logs and screenshots to look at, but not the copy of the executable
  // or the Wine prefix: hundreds of MiB per run that fill the temporary folder of a machine that
  // runs this often.
  if (!failed) lib.removeHome(h.dirs);
  else {
    if (h.exe) fs.rmSync(h.exe, { force: true });
    lib.removePrefix(h.dirs);
  }
  process.exit(failed ? 1 : 0);
}

main();
