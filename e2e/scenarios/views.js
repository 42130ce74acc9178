// The module views open.
"use strict";

const h = require("../harness");
const { fail, expectEq, shot, tallShot, text, waitText, chooseModule, scenario } = h;

scenario("the other views open, each under the same header", async () => {
  for (const m of ["voice", "pubg", "camera"]) {
    await chooseModule(m);
    // Every module with a view of its own shows its tabs above it, PUBG's one included.
    const tabs = await h.page.$$eval('#tabs .tab:not([hidden])', (els) => els.map((e) => e.textContent));
    if (!(await h.page.isVisible("#tabs")) || tabs.length === 0) fail("no header above " + m);
    if (m === "pubg") expectEq(JSON.stringify(tabs), JSON.stringify(["OVERVIEW"]), "PUBG tabs");
    await shot("view-" + m);
  }
  await chooseModule("settings");
  // The extension folder: the stand-in publishes none, so nothing is installed; the sync at start
  // went through.
  expectEq(await text("#ext-version"), "not installed yet", "extension version");
  await waitText("#ext-sync", /^last sync \d\d:\d\d, then every hour$/);
  expectEq(await h.page.isHidden("#ext-error"), true, "extension error line");
  await tallShot("settings");
  await chooseModule("fortnite");
});
