// Replays through the tracker into MATCHES; delivery, spooling and flushing.
"use strict";

const fs = require("fs");
const lib = require("../lib");
const { until } = lib;
const h = require("../harness");
const { fail, expectEq, shot, waitText, dev, chooseModule, chooseTab, matchRow, saveSettings, utcHHMM, scenario } = h;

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
  const replay = fs.readFileSync(h.REPLAY);
  // One with an ordinary name, one whose name (and so its replay id) carries markup.
  lib.dropFile(h.dirs, "Chapter4_Season5.replay", replay);
  lib.dropFile(h.dirs, MARKUP_ID + ".replay", replay);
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
  expectEq((await h.page.$$("#matches-body tr.date-row")).length, 1, "date rows for two matches of one day");
  const owner = (docs[0].owner || {}).account_id;
  if (owner) {
    await until("the replay owner among the account suggestions", () =>
      h.page.evaluate((id) => [...document.querySelectorAll("#account-candidates option")].some((o) => o.value === id), owner)
    );
  }
  if (await h.page.isVisible("#matches-empty")) fail("the empty text still shows");
  expectEq(await h.page.evaluate(() => window.__pwned), undefined, "script from a replay name ran");
  expectEq((await h.page.$$("img")).length, 0, "images in the page");
  await shot("matches");
});

scenario("an undeliverable match is SPOOLED; flush now delivers it", async () => {
  await dev("POST", "/_dev/fail", { path: "/hook/", status: 503 });
  lib.dropFile(h.dirs, "Chapter4_Season5-again.replay", fs.readFileSync(h.REPLAY));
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
  await h.page.click("#flush");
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
  const token = JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token;
  let r = await saveSettings({ hook_token: "" });
  expectEq(r.text, "saved — tracker restarted", "result of saving without a token");
  await chooseModule("fortnite");
  await waitText("#delivery-pill", "OFF");
  await h.page.click("#flush");
  await waitText("#flush-result", /delivery is off — set the server URL and tracker credential first/);
  if (!/tone-warn/.test(await h.page.getAttribute("#flush-result", "class"))) fail("the flush error is not red");
  r = await saveSettings({ hook_token: token });
  expectEq(r.text, "saved — tracker restarted", "result of restoring the token");
  await chooseModule("fortnite");
  await waitText("#delivery-pill", "ARMED");
});
