// The page on first start, before any pairing.
"use strict";

const h = require("../harness");
const { fail, expectEq, shot, text, waitText, scenario } = h;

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
    "SettingsService.AccountCandidates",
    "SettingsService.Platform",
    "SettingsService.InstallState",
    "UpdateService.Version",
  ].map((n) => "main." + n);
  expectEq(JSON.stringify(s.calls.slice(0, want.length)), JSON.stringify(want), "load-time calls");
});
