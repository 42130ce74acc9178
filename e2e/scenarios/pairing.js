// Pairing from the landing overlay through the stand-in's approval page.
"use strict";

const fs = require("fs");
const lib = require("../lib");
const { until } = lib;
const h = require("../harness");
const { fail, expectEq, shot, text, waitText, chooseModule, scenario } = h;

const CHANNEL = `<img src=x onerror="window.__pwned=1">Night & Owl's "den"`;

// Starts a pairing from the landing overlay and answers it on the stand-in's approval page.
// With `reload`, the page is loaded again (and opened once more beside) while the pairing is in
// progress: it shows the same code and goes on polling.
async function pairAndAnswer(decision, channel, reload) {
  await h.page.click("#pair-start");
  const status = await waitText("#pair-status", /^Code \S+ — the approval page shows this same code\. Approve it there\.$/);
  const code = status.split(" ")[1];
  if (reload) {
    await h.page.reload();
    await h.page.waitForSelector("#landing", { state: "visible" });
    await waitText("#pair-status", status);
    const again = await h.ctx.newPage();
    await again.goto(h.page.url());
    await again.waitForFunction((want) => document.getElementById("pair-status").textContent === want, status);
    await again.close();
  }

  // The companion asks the desktop to open the approval page: either through the URL handler of
  // the private home, or (without a desktop) by logging the address.
  const approveURL = h.devURL + "/companion/approve/" + code;
  // Without a desktop nothing opens a browser: the page offers the address as a link.
  await h.page.waitForSelector("#pair-link", { state: "visible" });
  expectEq(await h.page.getAttribute("#pair-link-url", "href"), approveURL, "approval link");
  expectEq(await text("#pair-link-url"), approveURL, "approval link text");
  await shot("pairing-" + decision);
  await until("the approval page to be opened", async () => {
    const opened = fs.existsSync(h.dirs.opened) ? fs.readFileSync(h.dirs.opened, "utf8") : "";
    return opened.includes(approveURL) || h.companion.out.includes(approveURL) || h.companion.err.includes(approveURL) || (await text("#log")).includes(approveURL);
  });

  const approval = await h.ctx.newPage();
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
  expectEq(await h.page.isVisible("#landing"), true, "landing after a denial");
  expectEq(Boolean(JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token), false, "token stored after a denial");

  await pairAndAnswer("approve", CHANNEL, true);

  await waitText("#pair-status", "Paired with " + CHANNEL + " — watching for matches.");
  expectEq(await h.page.$$eval("#pair-status *", (els) => els.length), 0, "elements inside the pairing status");
  await shot("paired");
  expectEq(await h.page.isHidden("#pair-link"), true, "approval link after the approval");
  await h.page.waitForSelector("#landing", { state: "hidden" });
  await waitText("#delivery-pill", "ARMED");
  await waitText("#delivery-line", "matches deliver to your dashboard as games end");
  const cfg = JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8"));
  if (!/^[0-9a-f]{64}$/.test(cfg.hook_token)) fail("config.json holds no tracker token after approval");
  expectEq(cfg.server_url, h.devURL, "stored server URL");
  expectEq(await h.page.inputValue('[name="hook_token"]'), cfg.hook_token, "refilled tracker credential");
  await waitText("#tracker-pill", "WATCHING", 20000);
  await shot("status");

  // The settings view names the channel (as text) while its credential is the stored one.
  await chooseModule("settings");
  await waitText("#paired-channel", "paired with " + CHANNEL);
  expectEq(await h.page.$$eval("#paired-channel *", (els) => els.length), 0, "elements inside the paired channel");
  expectEq(await h.page.evaluate(() => window.__pwned), undefined, "script from the channel name ran");
  await chooseModule("fortnite");
});
