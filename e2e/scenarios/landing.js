// The page on first start, before any pairing.
"use strict";

const h = require("../harness");
const { fail, expectEq, shot, text, waitText, chooseModule, scenario } = h;

scenario("first start shows the landing overlay, all from the shell itself", async (s) => {
  await h.page.waitForSelector("#landing", { state: "visible" });
  expectEq(await text(".kicker"), "FIELD KIT // GROUND-SIDE EQUIPMENT", "kicker");
  expectEq(await h.page.title(), "qorv companion", "title");
  await waitText("#version", /^v0\.0\.0-dev$/);
  await shot("landing");
  const origin = new URL(h.page.url()).origin;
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
    "SettingsService.ConfigProblem",
    "SettingsService.PairedChannel",
    "SettingsService.AccountCandidates",
    "SettingsService.Platform",
    "SettingsService.InstallState",
    "SettingsService.Extension",
    "SettingsService.PairCurrent",
    "UpdateService.Version",
  ].map((n) => "main." + n);
  expectEq(JSON.stringify(s.calls.slice(0, want.length)), JSON.stringify(want), "load-time calls");
});

scenario("choosing a module from the sidebar leaves the landing overlay", async () => {
  // The overlay shows once per page load while unpaired; a reload brings it back for the next
  // choice, and the last reload leaves it up for pairing.
  for (const [module, view] of [
    ["settings", "settings"],
    ["voice", "voice"],
    ["fortnite", "status"],
  ]) {
    await h.page.waitForSelector("#landing", { state: "visible" });
    await chooseModule(module);
    await h.page.waitForSelector("#landing", { state: "hidden" });
    await h.page.waitForSelector('.view[data-view="' + view + '"]', { state: "visible" });
    expectEq(await h.page.$eval('.module[data-module="' + module + '"]', (el) => el.classList.contains("active")), true, module + " marked active");
    await h.page.reload();
  }
  await h.page.waitForSelector("#landing", { state: "visible" });
  // The browser shell has no file dialogs: its page offers no "browse" buttons.
  for (const id of ["#browse-demos", "#browse-oodle"]) expectEq(await h.page.getAttribute(id, "hidden"), "", id + " hidden");
  expectEq(await h.page.getAttribute("#detect-oodle", "hidden"), null, "auto-detect hidden");
  // What the platform allows: the decompressor field (off only on macOS outside developer mode)
  // and the start-at-login wording.
  expectEq(await h.page.isDisabled("#f-oodle_dll"), h.platform.os === "darwin", "decompressor field disabled");
  expectEq(await text("#autostart-label"), h.platform.os === "windows" ? "Start with Windows" : "Start at login", "start-at-login label");
});
