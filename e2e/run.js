// End-to-end run of the web UI: the real browser shell (qorv-companion --browser) and the real
// stand-in service (qorv-devserver), driven through headless Chromium.
//
//   node e2e/run.js <qorv-companion> <qorv-devserver> [screenshot folder]
//
// The scenarios share one companion process and build on each other (pairing first, the log
// flood last). Each prints "ok" or "not ok"; any failure makes the exit status 1.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const lib = require("./lib");
const { until, sleep } = lib;

const [companionBin, devserverBin, shotDirArg] = process.argv.slice(2);
const shotDir = path.resolve(shotDirArg || "test-output/e2e");
const REPLAY = process.env.QORV_E2E_REPLAY || path.resolve(__dirname, "../../shared/testdata/replays/Chapter4_Season5.replay");
const CHROMIUM = process.env.QORV_E2E_CHROMIUM || "/usr/bin/chromium";

const results = [];
let page; // the companion's page
let ctx; // browser context
let dirs;
let devURL;
let companion;
let exe; // the copy of the companion that runs

function fail(msg) {
  throw new Error(msg);
}

function expectEq(actual, expected, what) {
  if (actual !== expected) fail(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}

async function shot(name) {
  await page.screenshot({ path: path.join(shotDir, name + ".png") });
}

// The main pane scrolls on its own; a tall window shows a long view whole.
async function tallShot(name) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: size.width, height: 1180 });
  await page.evaluate(() => (document.querySelector(".scroll").scrollTop = 0));
  await shot(name);
  await page.setViewportSize(size);
}

async function text(sel) {
  return (await page.textContent(sel)) || "";
}

async function waitText(sel, want, timeoutMs = 20000) {
  return until(
    sel + " to read " + JSON.stringify(String(want)),
    async () => {
      const t = await text(sel);
      if (want instanceof RegExp ? want.test(t) : t === want) return t;
      throw new Error("it reads " + JSON.stringify(t));
    },
    timeoutMs
  );
}

async function dev(method, p, body) {
  const res = await fetch(devURL + p, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const t = await res.text();
  if (!res.ok) fail(method + " " + p + " answered " + res.status + ": " + t);
  return t ? JSON.parse(t) : null;
}

// A bridge call from inside the page, as the page itself makes them.
async function call(name, ...args) {
  return page.evaluate(([n, a]) => window.qorv.call(n, ...a), [name, args]);
}

async function chooseModule(name) {
  await page.click('.module[data-module="' + name + '"]');
}

async function chooseTab(view) {
  await page.click('.tab[data-view="' + view + '"]');
}

// The match row whose replay id is exactly id, as cell texts; null when not listed.
async function matchRow(id) {
  return page.evaluate((rid) => {
    for (const tr of document.querySelectorAll("#matches-body tr.match-row")) {
      if (tr.dataset.replay === rid) {
        return {
          cells: [...tr.children].map((td) => td.textContent),
          win: tr.classList.contains("win"),
          deliveryClass: tr.children[4].className,
        };
      }
    }
    return null;
  }, id);
}

async function saveSettings(fields) {
  await chooseModule("settings");
  for (const [name, value] of Object.entries(fields)) await page.fill('[name="' + name + '"]', value);
  await page.evaluate(() => (document.getElementById("settings-result").textContent = ""));
  await page.click("#settings-save");
  return until("the settings result line", async () => {
    const t = await text("#settings-result");
    if (!t) return null;
    return { text: t, tone: await page.getAttribute("#settings-result", "class") };
  });
}

function utcHHMM(iso) {
  const d = new Date(iso);
  return String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0");
}

// ---- scenarios --------------------------------------------------------------------------------

const scenarios = [];
const scenario = (name, fn) => scenarios.push({ name, fn });

scenario("first start shows the landing overlay, all from the shell itself", async (s) => {
  await page.waitForSelector("#landing", { state: "visible" });
  expectEq(await text(".kicker"), "FIELD KIT // GROUND-SIDE EQUIPMENT", "kicker");
  expectEq(await page.title(), "qorv companion", "title");
  await waitText("#version", /^v0\.0\.0-dev$/);
  await shot("landing");
  const origin = new URL(page.url()).origin;
  const foreign = s.requests.filter((u) => !u.startsWith(origin) && !u.startsWith(origin.replace("http", "ws")));
  if (foreign.length) fail("the page reached outside the shell: " + foreign.join(", "));
  if (s.requests.length < 3) fail("expected the page, its stylesheet and scripts, saw " + s.requests.join(", "));

  // The load-time calls leave in this order (answers and failures may come in any order).
  const want = [
    "TrackerService.Status",
    "TrackerService.LogTail",
    "TrackerService.Matches",
    "ScribeService.Status",
    "ScribeService.Lines",
    "ScribeService.Devices",
    "PubgService.Recent",
    "SettingsService.Get",
    "SettingsService.Get",
    "SettingsService.Defaults",
    "SettingsService.AccountCandidates",
    "SettingsService.Platform",
    "SettingsService.InstallState",
    "UpdateService.Version",
  ].map((n) => "main." + n);
  expectEq(JSON.stringify(s.calls.slice(0, want.length)), JSON.stringify(want), "load-time calls");
});

const UNPLUGGED_MIC = "alsa_input.usb-e2e-unplugged";
const CHANNEL = `<img src=x onerror="window.__pwned=1">Night & Owl's "den"`;

// Starts a pairing from the landing overlay and answers it on the stand-in's approval page.
async function pairAndAnswer(decision, channel) {
  await page.click("#pair-start");
  const status = await waitText("#pair-status", /^Code \S+ — the approval page shows this same code\. Approve it there\.$/);
  const code = status.split(" ")[1];

  // The companion asks the desktop to open the approval page: either through the URL handler of
  // the private home, or (without a desktop) by logging the address.
  const approveURL = devURL + "/companion/approve/" + code;
  await until("the approval page to be opened", async () => {
    const opened = fs.existsSync(dirs.opened) ? fs.readFileSync(dirs.opened, "utf8") : "";
    return opened.includes(approveURL) || companion.out.includes(approveURL) || companion.err.includes(approveURL) || (await text("#log")).includes(approveURL);
  });

  const approval = await ctx.newPage();
  await approval.goto(approveURL);
  if (!(await approval.content()).includes(code)) fail("the approval page does not show the code " + code);
  if (channel !== undefined) await approval.fill('input[name="channel"]', channel);
  await approval.click(decision === "approve" ? "#approve" : "#deny");
  await approval.waitForLoadState();
  await approval.close();
}

scenario("pairing opens the approval page; denied, then approved: Paired with and ARMED", async () => {
  await pairAndAnswer("deny");
  await waitText("#pair-status", "Pairing denied — try again.");
  expectEq(await page.isVisible("#landing"), true, "landing after a denial");
  expectEq(Boolean(JSON.parse(fs.readFileSync(lib.configPath(dirs), "utf8")).hook_token), false, "token stored after a denial");

  await pairAndAnswer("approve", CHANNEL);

  await waitText("#pair-status", "Paired with " + CHANNEL + " — watching for matches.");
  expectEq(await page.$$eval("#pair-status *", (els) => els.length), 0, "elements inside the pairing status");
  await shot("paired");
  await page.waitForSelector("#landing", { state: "hidden" });
  await waitText("#delivery-pill", "ARMED");
  await waitText("#delivery-line", "matches deliver to your dashboard as games end");
  const cfg = JSON.parse(fs.readFileSync(lib.configPath(dirs), "utf8"));
  if (!/^[0-9a-f]{64}$/.test(cfg.hook_token)) fail("config.json holds no tracker token after approval");
  expectEq(cfg.server_url, devURL, "stored server URL");
  expectEq(await page.inputValue('[name="hook_token"]'), cfg.hook_token, "refilled tracker credential");
  await waitText("#tracker-pill", "WATCHING", 20000);
  await shot("status");
});

const MARKUP_ID = `x"><img src=x onerror=window.__pwned=1>&'y`;

function expectedRow(doc) {
  const placing = doc.placing || {};
  const mode = doc.mode ? doc.mode.split("_").map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join(" ") : "?";
  return [
    doc.started_at && !doc.started_at.startsWith("0001-") ? utcHHMM(doc.started_at) : "—",
    mode,
    placing.position > 0 ? "#" + placing.position + " / " + placing.total_players : "—",
    String((doc.stats && doc.stats.eliminations) || 0),
    "PUSHED",
  ];
}

scenario("replays dropped into the folder appear in MATCHES and turn to PUSHED; names are text", async () => {
  await chooseTab("matches");
  const replay = fs.readFileSync(REPLAY);
  // One with an ordinary name, one whose name (and so its replay id) carries markup.
  lib.dropFile(dirs, "Chapter4_Season5.replay", replay);
  lib.dropFile(dirs, MARKUP_ID + ".replay", replay);
  const rows = {};
  for (const id of ["Chapter4_Season5", MARKUP_ID]) {
    rows[id] = await until(
      "match " + JSON.stringify(id) + " to be pushed",
      async () => {
        const r = await matchRow(id);
        return r && r.cells[4] === "PUSHED" ? r : null;
      },
      90000
    );
  }
  const docs = await dev("GET", "/_dev/matches");
  expectEq(docs.length, 2, "matches received by the service");
  for (const doc of docs) {
    const row = rows[doc.replay_id];
    if (!row) fail("no row for the delivered replay " + JSON.stringify(doc.replay_id));
    expectEq(JSON.stringify(row.cells), JSON.stringify(expectedRow(doc)), "row of " + doc.replay_id);
    expectEq(row.win, (doc.placing || {}).position === 1, "win colouring");
    if (!/tone-live/.test(row.deliveryClass)) fail("PUSHED is not teal: " + row.deliveryClass);
  }
  expectEq((await page.$$("#matches-body tr.date-row")).length, 1, "date rows for two matches of one day");
  const owner = (docs[0].owner || {}).account_id;
  if (owner) {
    await until("the replay owner among the account suggestions", () =>
      page.evaluate((id) => [...document.querySelectorAll("#account-candidates option")].some((o) => o.value === id), owner)
    );
  }
  if (await page.isVisible("#matches-empty")) fail("the empty text still shows");
  expectEq(await page.evaluate(() => window.__pwned), undefined, "script from a replay name ran");
  expectEq((await page.$$("img")).length, 0, "images in the page");
  await shot("matches");
});

scenario("an undeliverable match is SPOOLED; flush now delivers it", async () => {
  await dev("POST", "/_dev/fail", { path: "/hook/", status: 503 });
  lib.dropFile(dirs, "Chapter4_Season5-again.replay", fs.readFileSync(REPLAY));
  await chooseTab("matches");
  const row = await until(
    "the match to be spooled",
    async () => {
      const r = await matchRow("Chapter4_Season5-again");
      return r && r.cells[4] === "SPOOLED" ? r : null;
    },
    90000
  );
  if (!/tone-amber/.test(row.deliveryClass)) fail("SPOOLED is not amber: " + row.deliveryClass);
  await shot("matches-spooled");
  await chooseTab("status");
  await waitText("#outbox-value", "1 waiting");

  await dev("DELETE", "/_dev/fail");
  await page.click("#flush");
  await waitText("#flush-result", "sent 1");
  await waitText("#outbox-value", "0 waiting");
  await chooseTab("matches");
  await until("the flushed match to turn PUSHED", async () => {
    const r = await matchRow("Chapter4_Season5-again");
    return r && r.cells[4] === "PUSHED";
  });
  expectEq((await dev("GET", "/_dev/matches")).length, 3, "matches received by the service");
  await chooseTab("status");
  await shot("status-flushed");
});

scenario("flush now with delivery off shows the error", async () => {
  const token = JSON.parse(fs.readFileSync(lib.configPath(dirs), "utf8")).hook_token;
  let r = await saveSettings({ hook_token: "" });
  expectEq(r.text, "saved — tracker restarted", "result of saving without a token");
  await chooseModule("fortnite");
  await waitText("#delivery-pill", "OFF");
  await page.click("#flush");
  await waitText("#flush-result", /delivery is off — set the server URL and tracker token first/);
  if (!/tone-warn/.test(await page.getAttribute("#flush-result", "class"))) fail("the flush error is not red");
  r = await saveSettings({ hook_token: token });
  expectEq(r.text, "saved — tracker restarted", "result of restoring the token");
  await chooseModule("fortnite");
  await waitText("#delivery-pill", "ARMED");
});

scenario("saving a missing demos folder warns and the tracker reports the problem", async () => {
  // The browser has no file dialog: "browse" fails into the field's hint and leaves the field.
  await chooseModule("settings");
  const demosBefore = await page.inputValue('[name="demos_dir"]');
  await page.click("#browse-demos");
  await waitText("#hint-demos_dir", /^Error: ./);
  if (!/tone-warn/.test(await page.getAttribute("#hint-demos_dir", "class"))) fail("the browse failure is not red");
  expectEq(await page.inputValue('[name="demos_dir"]'), demosBefore, "demos field after a failed browse");

  const missing = path.join(dirs.root, "no-such-folder");
  const r = await saveSettings({ demos_dir: missing });
  expectEq(r.text, 'saved — tracker restarted · demos directory not found at "' + missing + '"', "result line");
  if (!/tone-amber/.test(r.tone)) fail("the warning is not amber: " + r.tone);
  expectEq(await page.inputValue('[name="demos_dir"]'), missing, "refilled demos folder");
  // The stored microphone is not connected here: it stays selected under its own entry and the
  // save kept it.
  expectEq(await page.$eval('[name="scribe_device_id"]', (el) => el.selectedOptions[0].textContent), "Saved microphone (not connected)", "microphone choice");
  expectEq(JSON.parse(fs.readFileSync(lib.configPath(dirs), "utf8")).scribe_device_id, UNPLUGGED_MIC, "stored microphone");
  await tallShot("settings-warning");
  await chooseModule("fortnite");
  await waitText("#tracker-pill", "STOPPED");
  if (!/pill-warn/.test(await page.getAttribute("#tracker-pill", "class"))) fail("STOPPED is not a warning");
  if (!(await text("#tracker-line")).includes(missing)) fail("the problem line does not name the folder: " + (await text("#tracker-line")));
  expectEq(await page.evaluate(() => document.getElementById("dot-fortnite").classList.contains("live")), false, "module dot live");
  await shot("status-problem");

  const back = await saveSettings({ demos_dir: dirs.demos });
  expectEq(back.text, "saved — tracker restarted", "result line after restoring");
  if (!/tone-live/.test(back.tone)) fail("the plain result is not teal: " + back.tone);
  await chooseModule("fortnite");
  await waitText("#tracker-pill", "WATCHING");
});

scenario("an invalid token shows the validation message and changes nothing", async () => {
  const before = fs.readFileSync(lib.configPath(dirs), "utf8");
  const r = await saveSettings({ hook_token: "not-a-token" });
  if (!r.text.includes("tracker token must be the 64-character code from the dashboard's Fortnite settings")) fail("result line: " + r.text);
  if (!/tone-warn/.test(r.tone)) fail("the error is not red: " + r.tone);
  await tallShot("settings-invalid-token");
  expectEq(fs.readFileSync(lib.configPath(dirs), "utf8"), before, "config.json");
  const cfg = await call("SettingsService.Get");
  expectEq(cfg.hook_token, JSON.parse(before).hook_token, "live tracker token");
  await chooseModule("fortnite");
  expectEq(await text("#delivery-pill"), "ARMED", "delivery");
  await waitText("#tracker-pill", "WATCHING");
});

scenario("developer mode: ten quick clicks on the brand mark; install banner", async () => {
  const cfgNow = () => JSON.parse(fs.readFileSync(lib.configPath(dirs), "utf8"));
  expectEq(await page.isVisible("#dev-tag"), false, "DEV tag before");
  expectEq(await page.isDisabled("#update-check"), true, "update check in a developer build");
  await chooseModule("settings");
  expectEq(await text("#update-state"), "dev build — self-update off", "update state");

  // A pause longer than 1.6 s starts the count again.
  for (let i = 0; i < 5; i++) await page.click("#brand");
  await sleep(1900);
  for (let i = 0; i < 5; i++) await page.click("#brand");
  await sleep(300);
  expectEq(await page.isVisible("#dev-tag"), false, "DEV tag after two interrupted runs");
  expectEq(Boolean(cfgNow().dev_mode), false, "stored developer mode");

  // Ten clicks in one go, so that a busy machine cannot stretch the gaps.
  await page.evaluate(() => {
    for (let i = 0; i < 10; i++) document.getElementById("brand").click();
  });
  await page.waitForSelector("#dev-tag", { state: "visible" });
  expectEq(cfgNow().dev_mode, true, "stored developer mode");
  expectEq(await page.isDisabled("#update-check"), false, "update check in developer mode");
  expectEq(await text("#update-state"), "", "update state in developer mode");

  const st = await call("SettingsService.InstallState");
  await waitText("#install-text", "Running portable — install to " + st.to + "?");
  await shot("install-banner");
  await page.click("#install-dismiss");
  await page.waitForSelector("#install-banner", { state: "hidden" });
  await until("the dismissal to be stored", () => cfgNow().install_dismissed === true);
});

function sha256(bytes) {
  return crypto.createHash("sha256").update(bytes).digest();
}

function publishManifest(m) {
  fs.writeFileSync(path.join(dirs.release, "latest.json"), JSON.stringify(m));
}

scenario("update banner: unsigned and wrongly signed releases are refused, the executable stays", async () => {
  // Developer mode (previous scenario) makes updates live in this developer build.
  const exeBefore = sha256(fs.readFileSync(exe));
  const build = Buffer.from("#!/bin/sh\necho a newer build\n");
  fs.writeFileSync(path.join(dirs.release, "qorv-companion-9.9.9"), build);
  const digest = sha256(build);
  const artifact = {
    platform: "linux",
    arch: "amd64",
    url: "qorv-companion-9.9.9",
    size: build.length,
    digestAlgo: "sha256",
    digest: digest.toString("base64"),
  };
  publishManifest({ schemaVersion: 1, version: "v9.9.9", artifacts: [artifact] });

  await chooseModule("settings");
  await page.click("#update-check");
  await waitText("#update-text", "Update available: v9.9.9");
  await waitText("#update-state", "v9.9.9 available");
  await shot("update-banner");

  await page.click("#update-install");
  await waitText("#update-text", "Update failed: update manifest is not signed; refusing to install");
  expectEq(await page.isDisabled("#update-install"), false, "install button after a failure");

  // Signed, but not by the key built into the companion.
  const { privateKey } = crypto.generateKeyPairSync("ed25519");
  artifact.signatureAlgo = "ed25519";
  artifact.signature = crypto.sign(null, digest, privateKey).toString("base64");
  publishManifest({ schemaVersion: 1, version: "v9.9.9", artifacts: [artifact] });
  await page.click("#update-install");
  const refused = await waitText("#update-text", /^Update failed: (?!update manifest is not signed).+/, 30000);
  if (!/signature/i.test(refused)) fail("the refusal does not name the signature: " + refused);
  expectEq(await page.isDisabled("#update-install"), false, "install button after a failure");
  await shot("update-refused");

  expectEq(sha256(fs.readFileSync(exe)).toString("hex"), exeBefore.toString("hex"), "executable after refused updates");
  const staged = fs.readdirSync(dirs.bin).filter((n) => n.includes(".update-"));
  expectEq(staged.length, 0, "staging files left beside the executable");
});

scenario("the other views open", async () => {
  for (const m of ["voice", "pubg", "camera"]) {
    await chooseModule(m);
    await shot("view-" + m);
  }
  await chooseModule("settings");
  await tallShot("settings");
  await chooseModule("fortnite");
});

scenario("the log panel keeps the last 500 lines and follows only at the end", async () => {
  await chooseTab("status");
  const junk = Buffer.alloc(4096, 0x5a); // each unreadable replay logs one line
  const drop = (from, to) => {
    for (let i = from; i < to; i++) lib.dropFile(dirs, "junk-" + String(i).padStart(3, "0") + ".replay", junk);
  };
  const logged = (name) => until(name + " to be logged", async () => (await text("#log")).includes(name), 60000, 300);
  const atEnd = () =>
    page.evaluate(() => {
      const el = document.getElementById("log");
      return el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
    });

  // At the end, the panel follows.
  drop(0, 60);
  await logged("junk-059");
  expectEq(await atEnd(), true, "log follows at the end");

  // Scrolled away from the end, new lines do not pull it down; more than 500 lines keep 500.
  await page.evaluate(() => (document.getElementById("log").scrollTop = 0));
  drop(60, 560);
  await logged("junk-559");
  await sleep(300);
  const panel = await text("#log");
  const tail = await call("TrackerService.LogTail");
  expectEq(tail.length, 500, "lines in the log ring");
  expectEq(panel.split("\n").length - 1, 500, "lines in the panel");
  expectEq(panel, tail.join("\n") + "\n", "panel against the ring");
  expectEq(await page.evaluate(() => document.getElementById("log").scrollTop), 0, "scroll position after new lines");

  await page.evaluate(() => {
    const el = document.getElementById("log");
    el.scrollTop = el.scrollHeight;
  });
  lib.dropFile(dirs, "junk-last.replay", junk);
  await logged("junk-last");
  expectEq(await atEnd(), true, "log follows again at the end");
  expectEq((await text("#log")).split("\n").length - 1, 500, "lines in the panel");
  await shot("status-log");
});

// ---- harness ----------------------------------------------------------------------------------

async function main() {
  for (const [what, p] of [["qorv-companion", companionBin], ["qorv-devserver", devserverBin], ["chromium", CHROMIUM], ["test replay", REPLAY]]) {
    if (!p || !fs.existsSync(p)) {
      console.error("not ok - " + what + " not found at " + p);
      process.exit(1);
    }
  }
  fs.mkdirSync(shotDir, { recursive: true });
  dirs = lib.makeHome(lib.tempRoot());
  const env = lib.childEnv(dirs);

  // The companion runs from a copy so that an update replaces the copy, never the build output.
  exe = path.join(dirs.bin, "qorv-companion");
  fs.copyFileSync(companionBin, exe);
  fs.chmodSync(exe, 0o755);

  const devserver = new lib.Child("devserver", devserverBin, ["--listen", "127.0.0.1:0", "--data", dirs.devdata, "--manifest", path.join(dirs.release, "latest.json")], env, dirs.logs);
  let browser;
  try {
    devURL = (await devserver.line(/^listening on (http:\/\/\S+)/))[1];
    lib.writeConfig(dirs, { server_url: devURL, demos_dir: dirs.demos, scribe_device_id: UNPLUGGED_MIC });

    companion = new lib.Child("companion", exe, ["--browser"], env, dirs.logs);
    const uiURL = (await companion.line(/^ui: (http:\/\/127\.0\.0\.1:\d+\/\S*)/))[1];

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
    ctx = await browser.newContext({ viewport: { width: 900, height: 620 }, timezoneId: "UTC", locale: "en-GB" });
    page = await ctx.newPage();
    const state = { requests: [], calls: [] };
    page.on("request", (r) => {
      state.requests.push(r.url());
      if (r.method() === "POST" && new URL(r.url()).pathname === "/call") state.calls.push(JSON.parse(r.postData()).name);
    });
    page.on("websocket", (ws) => state.requests.push(ws.url()));
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(uiURL);

    for (const s of scenarios) {
      const started = Date.now();
      try {
        await s.fn(state);
        if (pageErrors.length) fail("script errors in the page: " + pageErrors.splice(0).join("; "));
        results.push({ name: s.name, ok: true });
        console.log("ok - " + s.name + " (" + ((Date.now() - started) / 1000).toFixed(1) + "s)");
      } catch (err) {
        results.push({ name: s.name, ok: false });
        console.log("not ok - " + s.name + ": " + err.message);
        await page.screenshot({ path: path.join(shotDir, "failed-" + results.length + ".png") }).catch(() => {});
      }
    }
  } catch (err) {
    results.push({ name: "setup", ok: false });
    console.log("not ok - setup: " + err.message);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (companion) {
      const ended = await companion.stop();
      if (ended.code !== 0 && ended.signal !== "SIGTERM") {
        results.push({ name: "companion exit", ok: false });
        console.log("not ok - the companion ended with " + JSON.stringify(ended) + "; its log: " + path.join(dirs.logs, "companion.log"));
      }
    }
    await devserver.stop();
  }
  const failed = results.filter((r) => !r.ok).length;
  console.log((failed ? "FAILED: " + failed + " of " + results.length + " failed" : "PASSED: all " + results.length) + "; screenshots in " + shotDir + "; logs in " + dirs.logs);
  if (!failed) fs.rmSync(dirs.root, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}

main();
