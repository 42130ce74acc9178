// CAMERA against real OBS: a second companion (browser shell) in a graphical session — an X
// server with two monitors, on which the companion opens its paint windows and OBS captures the
// second monitor as the "camera". OBS is down, then up without the Composite Blur plug-in, then
// up with it; a setup is created, calibrated, toggled, previewed and deleted through the page.
"use strict";

const fs = require("fs");
const path = require("path");
const { execFileSync, spawnSync } = require("child_process");
const lib = require("../lib");
const h = require("../harness");
const { fail, expectEq, scenario } = h;
const { until } = lib;

const SHARED = process.env.QORV_E2E_SHARED || path.resolve(__dirname, "../../../shared");
const OBS_TOOLS = path.join(SHARED, "tools/obs");
const PASSWORD = require("crypto").randomBytes(12).toString("hex");

const cam = { page: null, companion: null, dirs: null, display: "", xpid: 0, xgroup: 0, obsDir: "", port: 0, previews: 0 };

// This scenario's companion has its own page.
const text = (sel) => h.textOn(cam.page, sel);
const waitText = (sel, want, timeoutMs = 30000) => h.waitTextOn(cam.page, sel, want, timeoutMs);

async function shot(name) {
  await cam.page.evaluate(() => (document.querySelector(".scroll").scrollTop = 0));
  await h.capture(cam.page, name, { fullPage: true });
}

async function toneOf(sel) {
  return (await cam.page.getAttribute(sel, "class")) || "";
}

// A free loopback port (bound and released at once).
function freePort() {
  const out = execFileSync(process.execPath, ["-e", "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"]);
  return Number(String(out).trim());
}

function startOBS(withPlugin) {
  cam.obsDir = fs.mkdtempSync(path.join(cam.dirs.root, "obs-"));
  const env = { ...process.env, OBS_DISPLAY: cam.display, OBS_WIDTH: "320", OBS_HEIGHT: "180", OBS_FPS: "10", OBS_LP_THREADS: "2" };
  if (withPlugin) env.OBS_PLUGINS = pluginDir();
  const r = spawnSync("/bin/sh", [path.join(OBS_TOOLS, "start-obs.sh"), cam.obsDir, String(cam.port), PASSWORD], { env, encoding: "utf8", timeout: 60000 });
  if (r.status !== 0) fail("start-obs.sh: " + r.stdout + r.stderr);
}

function stopOBS() {
  if (!cam.obsDir) return;
  spawnSync("/bin/sh", [path.join(OBS_TOOLS, "stop-obs.sh"), cam.obsDir], { encoding: "utf8", timeout: 30000 });
  cam.obsDir = "";
}

// The plug-in as the build made it, or built here once.
function pluginDir() {
  const built = process.env.QORV_E2E_OBS_PLUGINS;
  if (built && fs.existsSync(path.join(built, "obs-composite-blur/bin/64bit/obs-composite-blur.so"))) return built;
  const own = path.join(cam.dirs.root, "plugins");
  if (!fs.existsSync(own)) {
    const r = spawnSync("/bin/sh", [path.join(OBS_TOOLS, "composite-blur/build-composite-blur.sh"), own], { encoding: "utf8" });
    if (r.status !== 0) fail("building the blur plug-in: " + r.stdout + r.stderr);
  }
  return own;
}

function obs(requests) {
  const out = execFileSync("/usr/bin/python3", [path.join(__dirname, "../obs_request.py"), String(cam.port), PASSWORD], { input: JSON.stringify(requests), encoding: "utf8" });
  return JSON.parse(out);
}

async function chooseCamera(tab) {
  await cam.page.click('.module[data-module="camera"]');
  if (tab) await cam.page.click('.tab[data-view="' + tab + '"]');
}

// Ends the X server by its PID and whatever else its start left in its process group.
function endXorg() {
  for (const target of [cam.xpid, -cam.xgroup]) {
    if (!target) continue;
    try {
      process.kill(target, "SIGTERM");
    } catch (err) {
      // gone already
    }
  }
  cam.xpid = 0;
  cam.xgroup = 0;
}

// The rows of a setup's table: display, state, toggle, calibrated.
async function rows() {
  return cam.page.$$eval("#cam-setups tbody tr", (trs) => trs.map((tr) => [...tr.children].slice(0, 4).map((td) => td.textContent)));
}

scenario("camera: a second companion in a desktop session with two displays", async () => {
  cam.dirs = lib.makeHome(lib.tempRoot());
  const xdir = path.join(h.shotDir, "../camera-x");
  // Without them the start script would fetch them from the package registry, which a test never does.
  for (const f of ["/usr/lib/xorg/Xorg", "/usr/lib/xorg/modules/drivers/dummy_drv.so"]) {
    if (!fs.existsSync(f)) fail(f + " is missing: install xserver-xorg-core and xserver-xorg-video-dummy (bash scripts/deps.sh test)");
  }
  // In a session of its own, so that a script that fails after starting the server still leaves
  // a process group to end (setsid does not fork: its PID is the group's).
  const r = spawnSync("/usr/bin/setsid", ["/bin/bash", path.join(SHARED, "tools/desktop/start-xorg-dummy.sh"), xdir], { encoding: "utf8" });
  cam.xgroup = r.pid || 0;
  if (r.status !== 0) {
    endXorg();
    fail("start-xorg-dummy.sh: " + r.stdout + r.stderr);
  }
  const started = r.stdout.trim().split(/\s+/);
  cam.display = started[0];
  cam.xpid = Number(started[1]);
  execFileSync("/usr/bin/xrandr", ["--listmonitors"], { env: { ...process.env, DISPLAY: cam.display } });
  cam.port = freePort();
  // Delivering to the stand-in service, so that no landing overlay covers the page.
  lib.writeConfig(cam.dirs, { server_url: h.devURL, hook_token: "c".repeat(64), demos_dir: cam.dirs.demos });
  const env = {
    ...lib.childEnv(cam.dirs),
    DISPLAY: cam.display,
    GDK_BACKEND: "x11",
    // No session bus of the machine, and none started behind the test's back.
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + path.join(cam.dirs.root, "no-bus"),
    // GTK keeps allocations for the life of the process; they are not the companion's leaks.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":"),
  };
  cam.companion = new lib.Child("camera-companion", h.exe, ["--browser", "--minimized"], env, h.dirs.logs);
  const uiURL = (await cam.companion.line(/^ui: (http:\/\/127\.0\.0\.1:\d+\/\S*)/))[1];
  cam.page = await h.ctx.newPage();
  await cam.page.setViewportSize({ width: 900, height: 620 });
  cam.page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/call" && JSON.parse(r.postData()).name.endsWith("CameraService.Preview")) cam.previews++;
  });
  await cam.page.goto(uiURL);
  await cam.page.waitForSelector("#cam-obs-host", { state: "attached" });
});

scenario("camera: OBS down — unreachable, plug-in unknown, the form saves and says why", async () => {
  await chooseCamera();
  await waitText("#cam-obs-pill", "UNREACHABLE");
  expectEq(await text("#cam-plugin-pill"), "UNKNOWN", "plug-in pill");
  expectEq(await text("#cam-plugin-line"), "connect to OBS first", "plug-in line");
  if (!/^obs at localhost:4455: /.test(await text("#cam-obs-line"))) fail("the OBS line is not the problem: " + (await text("#cam-obs-line")));
  expectEq(await text("#cam-empty"), "No camera setups yet. In SETUPS, pick the camera source and tick the displays it can see, then calibrate here.", "empty text");
  await shot("camera-obs-down");

  await chooseCamera("camera-obs");
  expectEq(await text("#cam-ws-pill"), "NOT REACHED", "websocket item");
  // A port typed as text is stored as 0, the default port.
  await cam.page.fill("#cam-obs-host", "127.0.0.1");
  await cam.page.fill("#cam-obs-port", "four");
  await cam.page.click("#cam-obs-save");
  await waitText("#cam-obs-result", /^saved — obs at 127\.0\.0\.1:4455: /);
  expectEq(JSON.parse(fs.readFileSync(lib.configPath(cam.dirs), "utf8")).obs_port, 0, "stored port for text");
  await cam.page.fill("#cam-obs-host", "  127.0.0.1 ");
  await cam.page.fill("#cam-obs-port", String(cam.port));
  await cam.page.fill("#cam-obs-password", PASSWORD);
  await cam.page.click("#cam-obs-save");
  await waitText("#cam-obs-result", /^saved — obs at 127\.0\.0\.1:\d+: /);
  if (!/tone-warn/.test(await toneOf("#cam-obs-result"))) fail("the unreachable result is not red");
  const cfg = JSON.parse(fs.readFileSync(lib.configPath(cam.dirs), "utf8"));
  expectEq(cfg.obs_host, "127.0.0.1", "stored host");
  expectEq(cfg.obs_port, cam.port, "stored port");
  if (fs.readFileSync(path.join(h.dirs.logs, "camera-companion.log"), "utf8").includes(PASSWORD)) fail("the OBS password is in the log");
  await shot("camera-obs-form-down");
});

scenario("camera: OBS without the plug-in — connected, plug-in missing", async () => {
  startOBS(false);
  await chooseCamera();
  await waitText("#cam-obs-pill", "CONNECTED");
  expectEq(await text("#cam-obs-line"), "OBS 29.0.2 · websocket 5.1.0", "OBS line");
  expectEq(await text("#cam-plugin-pill"), "MISSING", "plug-in pill");
  expectEq(await text("#cam-plugin-line"), "install Composite Blur and restart OBS — see the OBS tab", "plug-in line");
  await chooseCamera("camera-obs");
  expectEq(await text("#cam-ws-pill"), "OK", "websocket item");
  expectEq(await text("#cam-plugin-check"), "MISSING", "plug-in item");
  await shot("camera-plugin-missing");
  stopOBS();
});

scenario("camera: OBS with the plug-in — a setup created, calibrated, toggled, previewed, deleted", async () => {
  // The views are loaded while OBS is down, so that "Save & test" must bring them up to date.
  await chooseCamera("camera-obs");
  await waitText("#cam-source-hint", /^obs at 127\.0\.0\.1:\d+: /);
  startOBS(true);
  const made = obs([
    ["CreateInput", { sceneName: "Scene", inputName: "Desk cam", inputKind: "xshm_input", inputSettings: { screen: 1, show_cursor: false, cut_right: 1280, cut_bot: 720 }, sceneItemEnabled: true }],
  ]);
  if (!made[0].requestStatus.result) fail("CreateInput: " + JSON.stringify(made[0].requestStatus));

  await cam.page.click("#cam-obs-save");
  await waitText("#cam-obs-result", "saved — OBS 29.0.2 answered");
  if (!/tone-live/.test(await toneOf("#cam-obs-result"))) fail("the connected result is not teal");
  expectEq(await text("#cam-plugin-check"), "OK", "plug-in item");

  // SETUPS, reached by its tab alone: the pickers list the camera input and both displays.
  await cam.page.click('.tab[data-view="camera-setups"]');
  await until("the source choice", async () => (await cam.page.$$eval("#cam-setup-source option", (os) => os.map((o) => o.textContent))).includes("Desk cam  (xshm_input)"));
  expectEq(await text("#cam-source-hint"), "the OBS input that carries this camera — cameras listed first", "source hint after Save & test");
  const boxes = await cam.page.$$eval("#cam-screens label", (ls) => ls.map((l) => l.textContent.trim()));
  expectEq(JSON.stringify(boxes), JSON.stringify(["DUMMY0 1920×1080 · primary", "DUMMY1 1920×1080"]), "display check boxes");
  await cam.page.click("#cam-setup-submit");
  await waitText("#cam-setup-result", "pick the camera source");
  await cam.page.fill("#cam-setup-name", "Desk");
  await cam.page.selectOption("#cam-setup-source", "Desk cam");
  await cam.page.check('#cam-screens input[value="DUMMY0"]');
  await cam.page.check('#cam-screens input[value="DUMMY1"]');
  await cam.page.click("#cam-setup-submit");
  await waitText("#cam-setup-result", "saved Desk — calibrate it in the BLUR tab");
  await waitText("#cam-setup-list", /Desk cam · DUMMY0, DUMMY1/);
  await shot("camera-setups");

  // BLUR: calibrate; the progress line follows the run and ends red for the unseen display.
  await chooseCamera("camera");
  await waitText(".cam-setup-name", "DESK");
  expectEq(JSON.stringify(await rows()), JSON.stringify([["DUMMY0", "NOT CALIBRATED", "", "—"], ["DUMMY1", "NOT CALIBRATED", "", "—"]]), "rows before");
  // "blur all" with nothing calibrated yet says so.
  await cam.page.click('.cam-setup button:text-is("blur all")');
  await waitText("#cam-progress", "no display of Desk is calibrated yet");
  if (!/tone-warn/.test(await toneOf("#cam-progress"))) fail("the nothing-to-blur line is not red");
  // Every text the progress line shows, however briefly.
  await cam.page.evaluate(() => {
    window.__camLines = [];
    const line = document.getElementById("cam-progress");
    new MutationObserver(() => window.__camLines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
  });
  await cam.page.click('.cam-setup button:text-is("calibrate")');
  await waitText('.cam-setup button:text-is("calibrating…")', "calibrating…");
  await waitText("#cam-progress", "not calibrated: DUMMY0 (no screen visible: nothing changed between the two frames)", 60000);
  const seen = await cam.page.evaluate(() => window.__camLines);
  for (const want of ["finding DUMMY0", "DUMMY0: no screen visible: nothing changed between the two frames", "finding DUMMY1"]) {
    if (!seen.includes(want)) fail("no progress line " + JSON.stringify(want) + " in " + JSON.stringify(seen));
  }
  if (!/tone-warn/.test(await toneOf("#cam-progress"))) fail("the failed run's line is not red");
  await until("the blurred row", async () => (await rows())[1][1] === "BLURRED");
  const after = await rows();
  expectEq(after[0][1], "NOT CALIBRATED", "unseen display");
  if (!/^today \d\d:\d\d · 100% of frame$/.test(after[1][3])) fail("calibrated cell: " + after[1][3]);
  await cam.page.waitForFunction(() => {
    const img = document.querySelector(".cam-thumb");
    return img && img.complete && img.naturalWidth === 640;
  });
  expectEq(cam.previews, 1, "preview fetches");
  if (!(await cam.page.$eval("#dot-camera", (d) => d.classList.contains("live")))) fail("the CAMERA dot is not live");
  await shot("camera-calibrated");

  // Toggles: reveal, then blur; the thumbnail comes from the cache.
  await cam.page.click('.cam-setup tr[data-screen="DUMMY1"] button:text-is("reveal")');
  await until("the revealed row", async () => (await rows())[1][1] === "REVEALED");
  expectEq(await text("#cam-progress"), "", "progress after a toggle");
  if (await cam.page.$eval("#dot-camera", (d) => d.classList.contains("live"))) fail("the CAMERA dot is live with nothing blurred");
  await cam.page.click('.cam-setup button:text-is("blur all")');
  await until("the blurred row again", async () => (await rows())[1][1] === "BLURRED");
  expectEq(cam.previews, 1, "preview fetches after the toggles");
  // The filter removed in OBS: FILTER GONE while OBS answers, NOT CALIBRATED once it does not,
  // and then only "delete" can be used.
  obs([["RemoveSourceFilter", { sourceName: "Desk cam", filterName: "qorv blur · Desk · DUMMY1" }]]);
  await chooseCamera();
  await until("the filter-gone row", async () => (await rows())[1][1] === "FILTER GONE");
  if (!/tone-warn/.test(await toneOf('.cam-setup tr[data-screen="DUMMY1"] .cam-state'))) fail("FILTER GONE is not red");
  stopOBS();
  await chooseCamera();
  await waitText("#cam-obs-pill", "UNREACHABLE");
  await until("the uncalibrated row", async () => (await rows())[1][1] === "NOT CALIBRATED");
  const enabled = await cam.page.$$eval(".cam-setup-actions button", (bs) => bs.map((b) => b.textContent + (b.disabled ? " off" : " on")));
  expectEq(JSON.stringify(enabled), JSON.stringify(["blur all off", "reveal all off", "calibrate off", "delete on"]), "buttons with OBS down");
  await shot("camera-obs-gone");

  // Delete: the first click arms; unarmed again after its time, a click only arms it again;
  // the second click in time deletes.
  await cam.page.click(".cam-delete");
  expectEq(await text(".cam-delete"), "delete — sure?", "armed delete");
  await shot("camera-delete-armed");
  await waitText(".cam-delete", "delete", 10000);
  await cam.page.click(".cam-delete");
  expectEq(await text(".cam-delete"), "delete — sure?", "armed again");
  expectEq(await text("#cam-setup-count"), "1", "setups after the late click");
  await cam.page.click(".cam-delete");
  await waitText("#cam-progress", "deleted Desk — its filters are gone from OBS");
  await waitText("#cam-setup-count", "0");
  if (await cam.page.isHidden("#cam-empty")) fail("the empty text is not shown");
  await shot("camera-deleted");
});

scenario("camera: the second companion and its peers end", async () => {
  if (cam.page) await cam.page.close();
  stopOBS();
  if (cam.companion) {
    const ended = await cam.companion.stop();
    if (ended.code !== 0 && ended.signal !== "SIGTERM") fail("the companion ended with " + JSON.stringify(ended));
  }
  endXorg();
});

// Whatever failed above, nothing of this scenario outlives the run.
process.on("exit", () => {
  if (cam.obsDir) spawnSync("/bin/sh", [path.join(OBS_TOOLS, "stop-obs.sh"), cam.obsDir]);
  if (cam.companion && !cam.companion.exited) {
    try {
      process.kill(cam.companion.pid, "SIGKILL");
    } catch (err) {
      // gone already
    }
  }
  endXorg();
});
