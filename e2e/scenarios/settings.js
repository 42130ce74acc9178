// The settings form: warnings, validation and what a save keeps.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("../lib");
const h = require("../harness");
const { fail, expectEq, shot, tallShot, text, waitText, call, chooseModule, saveSettings, scenario } = h;

scenario("saving a missing demos folder warns and the tracker reports the problem", async () => {
  // The browser has no file dialog: "browse" fails into the field's hint and leaves the field.
  await chooseModule("settings");
  const demosBefore = await h.page.inputValue('[name="demos_dir"]');
  await h.page.click("#browse-demos");
  await waitText("#hint-demos_dir", /^Error: ./);
  if (!/tone-warn/.test(await h.page.getAttribute("#hint-demos_dir", "class"))) fail("the browse failure is not red");
  expectEq(await h.page.inputValue('[name="demos_dir"]'), demosBefore, "demos field after a failed browse");

  const missing = path.join(h.dirs.root, "no-such-folder");
  const r = await saveSettings({ demos_dir: missing });
  expectEq(r.text, 'saved — tracker restarted · demos directory not found at "' + missing + '"', "result line");
  if (!/tone-amber/.test(r.tone)) fail("the warning is not amber: " + r.tone);
  expectEq(await h.page.inputValue('[name="demos_dir"]'), missing, "refilled demos folder");
  // The stored microphone is not connected here: it stays selected under its own entry and the
  // save kept it.
  expectEq(await h.page.$eval('[name="scribe_device_id"]', (el) => el.selectedOptions[0].textContent), "Saved microphone (not connected)", "microphone choice");
  expectEq(JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).scribe_device_id, h.UNPLUGGED_MIC, "stored microphone");
  await tallShot("settings-warning");
  await chooseModule("fortnite");
  await waitText("#tracker-pill", "STOPPED");
  if (!/pill-warn/.test(await h.page.getAttribute("#tracker-pill", "class"))) fail("STOPPED is not a warning");
  if (!(await text("#tracker-line")).includes(missing)) fail("the problem line does not name the folder: " + (await text("#tracker-line")));
  expectEq(await h.page.evaluate(() => document.getElementById("dot-fortnite").classList.contains("live")), false, "module dot live");
  await shot("status-problem");

  const back = await saveSettings({ demos_dir: h.dirs.demos });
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
