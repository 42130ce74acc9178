// Replays through the tracker into MATCHES; delivery, spooling and flushing.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("../lib");
const { until } = lib;
const h = require("../harness");
const { fail, expectEq, shot, tallShot, text, waitText, dev, call, chooseModule, chooseTab, matchRow, saveSettings, utcHHMM, scenario } = h;

// A replay name with markup. Windows file names cannot hold < > or ", so there the markup is
// spelled with entities, which a page that took the name for HTML would turn into a tag.
const MARKUP_ID = lib.WINE ? "x&lt;img src=x onerror=window.__pwned=1&gt;&'y" : `x"><img src=x onerror=window.__pwned=1>&'y`;

// The match documents waiting in the outbox: one folder per server and credential, below the
// configuration folder.
function waitingOnDisk() {
  const outbox = path.join(path.dirname(lib.configPath(h.dirs)), "outbox");
  const folders = fs.existsSync(outbox) ? fs.readdirSync(outbox, { withFileTypes: true }).filter((e) => e.isDirectory()) : [];
  return folders.flatMap((d) => fs.readdirSync(path.join(outbox, d.name)).filter((n) => n.endsWith(".json")));
}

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
  // A match of another year says which.
  const year = new Date(docs[0].started_at).getUTCFullYear();
  if (year !== new Date().getUTCFullYear() && !(await text("#matches-body tr.date-row")).includes(String(year))) {
    fail("the date row of a match from " + year + " reads " + JSON.stringify(await text("#matches-body tr.date-row")));
  }
  // Decoded without a decompressor: that is said once, in words, above the table, and no match
  // carries a warning marker for it.
  const listed = await call("TrackerService.Matches");
  for (const id of Object.keys(rows)) {
    const m = listed.find((x) => x.replay_id === id) || {};
    if (!/^no decompressor configured/.test(m.route_missing || "")) fail("no missing route listed for " + JSON.stringify(id) + ": " + JSON.stringify(m));
    expectEq(JSON.stringify(m.warnings || []), "[]", "warnings of " + JSON.stringify(id));
    expectEq(rows[id].marker, null, "warnings marker of " + JSON.stringify(id));
  }
  await h.page.waitForSelector("#matches-note", { state: "visible" });
  expectEq(
    await text("#matches-note"),
    "Routes are not decoded: no Oodle library is set in Settings. Matches still deliver with their placing, statistics and eliminations, just without the route.",
    "the note on routes"
  );
  expectEq((await h.page.$$(".warn-mark")).length, 0, "warning markers in the table");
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

scenario("a match opens its detail: placing, statistics, eliminations and their places", async () => {
  await chooseTab("matches");
  const doc = (await dev("GET", "/_dev/matches")).find((d) => d.replay_id === "Chapter4_Season5");
  await h.page.click('#matches-body tr.match-row[data-replay="Chapter4_Season5"]');
  await h.page.waitForSelector("#detail-body", { state: "visible", timeout: 60000 });
  if (await h.page.isVisible("#matches-list")) fail("the match list still shows beside the detail");
  expectEq(await text("#detail-place"), "#" + doc.placing.position + " / " + doc.placing.total_players, "placing");
  expectEq(await text("#detail-kills"), String(doc.stats.eliminations || 0), "eliminations");
  const stats = await h.page.$$eval("#detail-stats .stat-label", (els) => els.map((e) => e.textContent + "=" + e.nextElementSibling.textContent));
  if (!stats.includes("damage taken=" + doc.stats.damage_taken)) fail("statistics: " + stats.join(", "));
  // Every elimination of the replay with its time from the match's start.
  const rows = await h.page.$$eval("#detail-elims-body tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  expectEq(rows.length, doc.elims.length, "elimination rows");
  const clock = (ms) => Math.floor(ms / 60000) + ":" + String(Math.floor(ms / 1000) % 60).padStart(2, "0");
  expectEq(JSON.stringify(rows.map((r) => r[0])), JSON.stringify(doc.elims.map((e) => clock(e.t_ms))), "elimination times");
  // The picture: no route without a decompressor, said in words; the places of the eliminations.
  const placed = doc.elims.filter((e) => e.victim_pos || e.killer_pos).length;
  expectEq((await h.page.$$("#detail-map svg circle.map-elim")).length, placed, "eliminations drawn");
  expectEq((await h.page.$$("#detail-map svg polyline")).length, 0, "route drawn without a route");
  expectEq(await text("#detail-route-note"), "No route: no Oodle library is set in Settings. The places of the eliminations are drawn.", "route note");
  await tallShot("match-detail");
  await h.page.click("#detail-back");
  await h.page.waitForSelector("#matches-list", { state: "visible" });
  expectEq(await h.page.isHidden("#match-detail"), true, "detail after going back");

  // The detail is read from the replay: with the file gone, it says so. (Moved away and back, the
  // file keeps its size and time, so the tracker does not take it for a new one.)
  const file = path.join(h.dirs.demos, "Chapter4_Season5.replay");
  const away = path.join(h.dirs.root, "Chapter4_Season5.replay.away");
  fs.renameSync(file, away);
  try {
    await h.page.click('#matches-body tr.match-row[data-replay="Chapter4_Season5"]');
    await waitText("#detail-status", "Error: replay file " + h.quotedPath(lib.companionPath(path.join(h.dirs.demos, "Chapter4_Season5.replay"))) + " is gone: the detail is read from the replay while it exists", 60000);
    if (!/tone-warn/.test(await h.page.getAttribute("#detail-status", "class"))) fail("the missing file is not a warning");
    await h.page.click("#detail-back");
  } finally {
    fs.renameSync(away, file);
  }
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
  expectEq(waitingOnDisk().length, 1, "matches waiting in the outbox folder");
  await shot("matches-spooled");
  await chooseTab("status");
  await waitText("#outbox-value", "1 waiting");
  // Every post fails: the delivery card says so instead of ARMED.
  await waitText("#delivery-pill", "FAILING");
  if (!(await h.page.$eval("#delivery-pill", (el) => el.closest(".card").classList.contains("card-warn")))) fail("the failing delivery card is not red");
  await waitText("#delivery-line", /^matches wait in the outbox and are retried every 5 minutes — last error: .*503/);
  if ((await text("#delivery-line")).includes(JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token)) fail("the delivery line shows the token");
  await shot("status-delivery-failing");

  await dev("DELETE", "/_dev/fail");
  await h.page.click("#flush");
  await waitText("#flush-result", "sent 1");
  await waitText("#outbox-value", "0 waiting");
  await waitText("#delivery-pill", "ARMED");
  await chooseTab("matches");
  await until("the flushed match to turn PUSHED", async () => {
    const r = await matchRow("Chapter4_Season5-again");
    return r && r.cells[4] === "PUSHED";
  });
  expectEq((await dev("GET", "/_dev/matches")).length, 3, "matches received by the service");
  expectEq(waitingOnDisk().length, 0, "matches waiting in the outbox folder after the flush");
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

scenario("a refused credential shows as REFUSED; flush now and the outbox agree", async () => {
  // Matches wait in the outbox, then the service starts refusing the credential.
  await dev("POST", "/_dev/fail", { path: "/hook/", status: 503 });
  try {
    lib.dropFile(h.dirs, "Chapter4_Season5-refused.replay", fs.readFileSync(h.REPLAY));
    await chooseTab("matches");
    await until(
      "the match to be spooled",
      async () => {
        const r = await matchRow("Chapter4_Season5-refused");
        return r && r.cells[4] === "SPOOLED";
      },
      90000
    );
    await chooseTab("status");
    const waiting = Number((await waitText("#outbox-value", /^[1-9]\d* waiting$/)).split(" ")[0]);
    await dev("DELETE", "/_dev/fail");
    await dev("POST", "/_dev/fail", { path: "/hook/", status: 401, body: '{"error":"unknown tracker token"}' });
    await h.page.click("#flush");
    await waitText("#flush-result", "sent 0, " + waiting + " rejected");
    await waitText("#outbox-value", "0 waiting · " + waiting + " rejected");
    await waitText("#delivery-pill", "REFUSED");
    if (!/pill-warn/.test(await h.page.getAttribute("#delivery-pill", "class"))) fail("REFUSED is not a warning");
    const line = await text("#delivery-line");
    if (!line.includes("401") || !line.includes("pair again")) fail("the delivery line does not point to pairing: " + line);
    await chooseTab("matches");
    const row = await until("the refused match to read REJECTED", async () => {
      const r = await matchRow("Chapter4_Season5-refused");
      return r && r.cells[4] === "REJECTED" ? r : null;
    });
    if (!/tone-warn/.test(row.deliveryClass)) fail("REJECTED is not red: " + row.deliveryClass);
    await chooseTab("status");
    await shot("status-refused");
  } finally {
    await dev("DELETE", "/_dev/fail");
  }

  // Accepted again: the next delivery clears the problem.
  lib.dropFile(h.dirs, "Chapter4_Season5-accepted.replay", fs.readFileSync(h.REPLAY));
  await waitText("#delivery-pill", "ARMED", 90000);
  await chooseTab("matches");
  await until("the accepted match to be pushed", async () => {
    const r = await matchRow("Chapter4_Season5-accepted");
    return r && r.cells[4] === "PUSHED";
  });
});

scenario("replays that cannot be read are listed as failed rows with the file and the reason", async () => {
  const cases = [
    ["not-a-replay.replay", Buffer.from("this is no replay file, only text ".repeat(40)), /bad magic/],
    ["from-2018.replay", fs.readFileSync(path.join(path.dirname(h.REPLAY), "unsupported/fv5-2018.replay")), /unsupported replay file version 5/],
  ];
  await chooseTab("matches");
  for (const [name, bytes, reason] of cases) {
    lib.dropFile(h.dirs, name, bytes);
    const row = await until(
      "the failed row of " + name,
      async () => {
        const r = await matchRow(name);
        return r && r.cells[4] === "FAILED" ? r : null;
      },
      90000
    );
    if (!/failed-reason/.test(row.modeClass)) fail("the reason of " + name + " is not marked: " + row.modeClass);
    if (!row.cells[1].startsWith(name + ": ") || !reason.test(row.cells[1])) fail("failed row of " + name + ": " + row.cells[1]);
    if (!/tone-warn/.test(row.deliveryClass)) fail("FAILED is not red: " + row.deliveryClass);
    expectEq(JSON.stringify([row.cells[0], row.cells[2], row.cells[3]]), JSON.stringify(["—", "—", "—"]), "time, placing and kills of " + name);
  }
  await shot("matches-failed");
});

scenario("date rows: today, yesterday, and the year only when it is not this one", async () => {
  // The label the page computes, for a fixed day.
  const got = await h.page.evaluate(async () => {
    const { dateLabel } = await import("./js/ui.js");
    const now = new Date(2026, 0, 1, 12, 0); // 1 January
    const cases = [
      [new Date(2026, 0, 1, 0, 5), "today"],
      [new Date(2025, 11, 31, 23, 50), "yesterday"],
      [new Date(2025, 11, 30, 10, 0), "year"],
      [new Date(2024, 5, 3, 10, 0), "year"],
    ];
    const later = new Date(2026, 4, 20, 12, 0); // the same year, months on
    cases.push([new Date(2026, 0, 1, 9, 0), "no year", later]);
    return cases.map(([d, want, at]) => ({ want, year: String(d.getFullYear()), label: dateLabel(d, at || now) }));
  });
  for (const c of got) {
    const ok = c.want === "year" ? c.label.includes(c.year) : c.want === "no year" ? !c.label.includes(c.year) && c.label !== "today" : c.label === c.want;
    if (!ok) fail("date label " + JSON.stringify(c.label) + " where " + c.want + " (" + c.year + ") was wanted");
  }
});
