// The settings form: warnings, validation and what a save keeps.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("../lib");
const h = require("../harness");
const { fail, expectEq, shot, tallShot, text, waitText, call, chooseModule, saveSettings, scenario } = h;

scenario("a missing demos folder warns, holds delivery, and the tracker starts once it appears", async () => {
  // The browser shell shows no "browse" buttons; asked anyway, the picker refuses in words.
  const picked = await call("SettingsService.PickPath", "demos", lib.companionPath(h.dirs.demos)).then(
    () => "",
    (err) => String(err.message)
  );
  if (!picked) fail("a file dialog answered in the browser shell");

  const missing = path.join(h.dirs.root, "no-such-folder");
  const shown = lib.companionPath(missing);
  const r = await saveSettings({ demos_dir: shown });
  expectEq(r.text, "saved — tracker restarted · demos directory not found at " + h.quotedPath(shown), "result line");
  if (!/tone-amber/.test(r.tone)) fail("the warning is not amber: " + r.tone);
  expectEq(await h.page.inputValue('[name="demos_dir"]'), shown, "refilled demos folder");
  // The stored microphone is not connected here: it stays selected under its own entry and the
  // save kept it.
  expectEq(await h.page.$eval('[name="scribe_device_id"]', (el) => el.selectedOptions[0].textContent), "Saved microphone (not connected)", "microphone choice");
  expectEq(JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).scribe_device_id, h.UNPLUGGED_MIC, "stored microphone");
  await tallShot("settings-warning");
  await chooseModule("fortnite");
  // A folder that is not there yet is a state the tracker waits in, not a stopped tracker.
  const noFolder = async (what) => {
    await waitText("#tracker-pill", "NO FOLDER", 30000);
    if (!/pill-amber/.test(await h.page.getAttribute("#tracker-pill", "class"))) fail("NO FOLDER is not amber " + what);
    if (!(await h.page.$eval("#tracker-pill", (el) => el.closest(".card").classList.contains("card-amber")))) fail("the tracker card is not amber " + what);
    expectEq(await text("#tracker-line"), "replay folder " + shown + " does not exist — watching starts when it appears", "tracker line " + what);
    expectEq(await h.page.evaluate(() => document.getElementById("dot-fortnite").classList.contains("live")), false, "module dot live " + what);
    // Set up to deliver, but not watching: on hold, not armed.
    await waitText("#delivery-pill", "ON HOLD");
    if (!/pill-amber/.test(await h.page.getAttribute("#delivery-pill", "class"))) fail("ON HOLD is not amber " + what);
  };
  await noFolder("at the start");
  const log = await text("#log");
  if (log.includes("tracker stopped")) fail("a missing folder is logged as a stopped tracker");
  if (!log.includes("waiting for the replay folder")) fail("the log does not say the tracker waits for the folder");
  await shot("status-problem");

  // The folder appears: the tracker retries by itself and delivery is armed again.
  fs.mkdirSync(missing);
  await waitText("#tracker-pill", "WATCHING", 30000);
  await waitText("#delivery-pill", "ARMED");
  expectEq(await text("#tracker-line"), shown, "watched folder");
  if (await h.page.$eval("#tracker-pill", (el) => el.closest(".card").className !== "card")) fail("the watching card keeps a problem colour");

  // It goes away while watched: no longer WATCHING, and back by itself when it returns.
  fs.rmdirSync(missing);
  await noFolder("once removed");
  await shot("status-folder-gone");
  fs.mkdirSync(missing);
  await waitText("#tracker-pill", "WATCHING", 30000);
  await waitText("#delivery-pill", "ARMED");

  const back = await saveSettings({ demos_dir: lib.companionPath(h.dirs.demos) });
  expectEq(back.text, "saved — tracker restarted", "result line after restoring");
  if (!/tone-live/.test(back.tone)) fail("the plain result is not teal: " + back.tone);
  await chooseModule("fortnite");
  await waitText("#tracker-pill", "WATCHING");
});

scenario("an invalid token shows the validation message and changes nothing", async () => {
  const before = fs.readFileSync(lib.configPath(h.dirs), "utf8");
  const r = await saveSettings({ hook_token: "not-a-token" });
  if (!r.text.includes("tracker credential must be the 64-character code from the dashboard's Fortnite settings")) fail("result line: " + r.text);
  if (!/tone-warn/.test(r.tone)) fail("the error is not red: " + r.tone);
  await tallShot("settings-invalid-token");
  expectEq(fs.readFileSync(lib.configPath(h.dirs), "utf8"), before, "config.json");
  const cfg = await call("SettingsService.Get");
  expectEq(cfg.hook_token, JSON.parse(before).hook_token, "live tracker token");
  await chooseModule("fortnite");
  expectEq(await text("#delivery-pill"), "ARMED", "delivery");
  await waitText("#tracker-pill", "WATCHING");
});

scenario("a credential in capitals is stored in lower case; the result shows in a short window", async () => {
  const token = JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token;
  const size = h.page.viewportSize();
  await h.page.setViewportSize({ width: 720, height: 480 });
  try {
    await chooseModule("settings");
    await h.page.evaluate(() => (document.querySelector(".scroll").scrollTop = 0));
    const r = await saveSettings({ hook_token: "  " + token.toUpperCase() + " " });
    expectEq(r.text, "saved — tracker restarted", "result line");
    expectEq(JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token, token, "stored credential");
    expectEq(await h.page.inputValue('[name="hook_token"]'), token, "refilled credential");
    // The result line was brought into the visible part of the scrolled pane.
    const seen = await h.page.evaluate(() => {
      const pane = document.querySelector(".scroll").getBoundingClientRect();
      const line = document.getElementById("settings-result").getBoundingClientRect();
      return line.top >= pane.top && line.bottom <= pane.bottom;
    });
    expectEq(seen, true, "result line in view");
    await waitText("#paired-channel", /^paired with /);
    await shot("settings-narrow");
  } finally {
    await h.page.setViewportSize(size);
  }
  await chooseModule("fortnite");
  await waitText("#delivery-pill", "ARMED");
});

scenario("a broken config.json is kept beside, named in a banner, and a save clears it", async () => {
  // A companion of its own: the shared one must keep its good configuration.
  const dirs = lib.makeHome(lib.tempRoot());
  const broken = '{"server_url": ' + JSON.stringify(h.devURL) + ', "hook_token": "' + "ab".repeat(32) + '", "demos_dir": ' + JSON.stringify(lib.companionPath(dirs.demos)) + ",}";
  const cfgDir = path.dirname(lib.configPath(dirs));
  fs.mkdirSync(cfgDir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(cfgDir, "config.json"), broken, { mode: 0o600 });
  // Unreadable, the file gives way to the defaults, the public server among them: a proxy where
  // nothing listens keeps every request on this machine.
  const env = Object.assign(lib.childEnv(dirs), { https_proxy: "http://127.0.0.1:1", http_proxy: "http://127.0.0.1:1", no_proxy: "127.0.0.1,localhost" });
  const child = lib.companion("companion-broken-config", h.exe, ["--browser"], env, h.dirs.logs);
  const page = await h.ctx.newPage();
  try {
    const url = (await child.line(/^ui: (http:\/\/127\.0\.0\.1:\d+\/\S*)/))[1];
    expectEq(fs.readFileSync(path.join(cfgDir, "config.json.broken"), "utf8"), broken, "the kept file");
    await page.goto(url);
    // Without a credential the landing overlay shows, and says the same as the banner under it.
    await page.waitForSelector("#landing-problem", { state: "visible" });
    const said = (await page.textContent("#landing-problem")) || "";
    if (!said.startsWith("The settings file could not be read: ") || !said.includes("config.json.broken")) fail("landing notice: " + said);
    await h.capture(page, "config-broken-landing");
    await page.click("#pair-manual");
    await page.waitForSelector("#config-banner", { state: "visible" });
    expectEq((await page.textContent("#config-text")) || "", said, "banner text");
    await h.capture(page, "config-broken-settings");

    await page.fill('[name="server_url"]', h.devURL);
    await page.fill('[name="demos_dir"]', lib.companionPath(dirs.demos));
    await page.click("#settings-save");
    await page.waitForFunction(() => /^saved/.test(document.getElementById("settings-result").textContent));
    await page.waitForSelector("#config-banner", { state: "hidden" });
    const stored = JSON.parse(fs.readFileSync(path.join(cfgDir, "config.json"), "utf8"));
    expectEq(stored.server_url, h.devURL, "saved server URL");
    expectEq(fs.readFileSync(path.join(cfgDir, "config.json.broken"), "utf8"), broken, "the kept file after the save");
    expectEq(await page.evaluate(() => window.qorv.call("SettingsService.ConfigProblem")), "", "problem after the save");
  } finally {
    await page.close();
    const ended = await child.stop();
    lib.removePrefix(dirs);
    if (ended.code !== 0 && ended.signal !== "SIGTERM") fail("the second companion ended with " + JSON.stringify(ended));
  }
  lib.removeHome(dirs);
});
