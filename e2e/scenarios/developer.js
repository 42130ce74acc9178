// Developer mode and the install banner.
"use strict";

const fs = require("fs");
const lib = require("../lib");
const { until, sleep } = lib;
const h = require("../harness");
const { expectEq, shot, text, waitText, call, chooseModule, scenario } = h;

scenario("developer mode: ten quick clicks on the brand mark; install banner", async () => {
  const cfgNow = () => JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8"));
  expectEq(await h.page.isVisible("#dev-tag"), false, "DEV tag before");
  expectEq(await h.page.isDisabled("#update-check"), true, "update check in a developer build");
  await chooseModule("settings");
  expectEq(await text("#update-state"), "dev build — self-update off", "update state");

  // A pause longer than 1.6 s starts the count again. The pause is timed by the page: its timer
  // runs after the page's own reset timer, however late a busy machine runs both.
  for (let i = 0; i < 5; i++) await h.page.click("#brand");
  await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1900)));
  for (let i = 0; i < 5; i++) await h.page.click("#brand");
  await sleep(300);
  expectEq(await h.page.isVisible("#dev-tag"), false, "DEV tag after two interrupted runs");
  expectEq(Boolean(cfgNow().dev_mode), false, "stored developer mode");

  // Ten clicks in one go, so that a busy machine cannot stretch the gaps.
  await h.page.evaluate(() => {
    for (let i = 0; i < 10; i++) document.getElementById("brand").click();
  });
  await h.page.waitForSelector("#dev-tag", { state: "visible" });
  expectEq(cfgNow().dev_mode, true, "stored developer mode");
  expectEq(await h.page.isDisabled("#update-check"), false, "update check in developer mode");
  expectEq(await text("#update-state"), "", "update state in developer mode");

  const st = await call("SettingsService.InstallState");
  await waitText("#install-text", "Running portable — install to " + st.to + "?");
  await shot("install-banner");
  await h.page.click("#install-dismiss");
  await h.page.waitForSelector("#install-banner", { state: "hidden" });
  await until("the dismissal to be stored", () => cfgNow().install_dismissed === true);
});
