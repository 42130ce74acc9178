// The PUBG view: the overview the stand-in publishes, fetched again whenever the module is
// chosen; an unreachable server and an unpaired companion.
"use strict";

const fs = require("fs");
const lib = require("../lib");
const { until } = lib;
const h = require("../harness");
const { fail, expectEq, shot, text, waitText, dev, chooseModule, saveSettings, scenario } = h;

const MAP = `<img src=x onerror="window.__pwned=1">Sanhok & "Taego"`;

function token() {
  return JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8")).hook_token;
}

async function pubgFetches() {
  const log = await dev("GET", "/_dev/requests");
  return log.filter((r) => r.path.endsWith("/pubg/recent")).length;
}

// The table as cell texts, with the row kinds.
async function rows() {
  return h.page.$$eval("#pubg-body tr", (trs) =>
    trs.map((tr) => ({
      date: tr.classList.contains("date-row"),
      win: tr.classList.contains("win"),
      cells: [...tr.children].map((td) => td.textContent),
    }))
  );
}

scenario("the PUBG view shows the server's matches: a win in amber, knock-downs, markup as text", async () => {
  const now = Date.now();
  const at = (minutesAgo) => new Date(now - minutesAgo * 60000).toISOString();
  await dev("PUT", "/_dev/pubg", {
    channel: "night-owl",
    plugin_enabled: true,
    player_name: "Owl<b>42</b>",
    account_id: "account.e2e",
    checked_at: at(3),
    matches: [
      { started_at: at(30), map: MAP, match_type: "official", game_mode: "squad-fpp", place: 1, total: 64, kills: 6, dbnos: 3, damage: 655.5 },
      { started_at: at(90), map: "Erangel", match_type: "airoyale", place: 17, total: 50, kills: 1 },
      { map: "", match_type: "arcade", game_mode: "tdm" },
    ],
  });
  const before = await pubgFetches();
  await chooseModule("pubg");
  // The fresh overview arrives as an event after the poke that choosing the module made.
  await waitText("#pubg-player", "Owl<b>42</b>");
  if ((await pubgFetches()) <= before) fail("choosing the module asked for no fresh overview");
  expectEq(await text("#pubg-pill"), "POLLING", "pill");
  expectEq(await text("#pubg-problem"), "", "problem line");
  expectEq(await h.page.getAttribute("#pubg-pill", "class"), "pill pill-live", "pill tone");
  expectEq(await h.page.evaluate(() => document.getElementById("dot-pubg").classList.contains("live")), true, "module dot");
  const want = await h.page.evaluate((iso) => {
    const d = new Date(iso);
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }, at(3));
  expectEq(await text("#pubg-checked"), want, "last check");

  const got = await rows();
  const matchRows = got.filter((r) => !r.date);
  expectEq(matchRows.length, 3, "match rows");
  expectEq(JSON.stringify(matchRows[0].cells.slice(1)), JSON.stringify([MAP, "Normal · squad-fpp", "#1 / 64", "6 (3 kn)", "655.5"]), "the win");
  expectEq(matchRows[0].win, true, "the win row is marked");
  expectEq(JSON.stringify(matchRows[1].cells.slice(1)), JSON.stringify(["Erangel", "Casual", "#17 / 50", "1", "0"]), "a casual match");
  expectEq(matchRows[1].win, false, "a lost match is not marked");
  expectEq(JSON.stringify(matchRows[2].cells), JSON.stringify(["—", "?", "arcade · tdm", "—", "0", "0"]), "a match with little data");
  expectEq(got[0].date, true, "a date row first");
  expectEq(got[got.length - 2].cells[0], "undated", "the match without a time under its own date row");
  const color = await h.page.$eval("#pubg-body tr.win td", (td) => getComputedStyle(td).color);
  expectEq(color, "rgb(255, 206, 122)", "the win row's colour");
  expectEq(await h.page.$$eval("#view-pubg img, #view-pubg b", (els) => els.length), 0, "elements made from server text");
  expectEq(await h.page.evaluate(() => window.__pwned === undefined), true, "markup in a map name ran");
  expectEq(await h.page.isVisible("#pubg-empty"), false, "the empty text beside matches");
  await shot("pubg");

  // Each time the module is chosen the view asks again.
  await dev("PUT", "/_dev/pubg", { plugin_enabled: true, player_name: "Owl42", matches: [] });
  await chooseModule("fortnite");
  await chooseModule("pubg");
  await waitText("#pubg-player", "Owl42 (unresolved)");
  await waitText("#pubg-empty", "No matches recorded yet. They appear a few minutes after a game ends.");
  expectEq(await h.page.isVisible("#pubg-empty"), true, "the empty text");
  expectEq((await rows()).length, 0, "rows without matches");
});

scenario("an unreachable server shows its problem beside the last matches", async () => {
  await dev("PUT", "/_dev/pubg", {
    plugin_enabled: true,
    player_name: "Owl42",
    account_id: "account.e2e",
    matches: [{ started_at: new Date().toISOString(), map: "Vikendi", match_type: "custom", place: 2, total: 10, kills: 0, dbnos: 0, damage: 12 }],
  });
  await chooseModule("fortnite");
  await chooseModule("pubg");
  await waitText("#pubg-player", "Owl42");
  await dev("POST", "/_dev/fail", { path: "/hook/" + token() + "/pubg/", drop: true, times: -1 });
  try {
    await chooseModule("fortnite");
    await chooseModule("pubg");
    await waitText("#pubg-pill", "UNREACHABLE");
    const problem = await text("#pubg-problem");
    if (!problem.startsWith('Get "' + h.devURL + '/hook/***/pubg/recent": ')) fail("problem line: " + problem);
    if (problem.includes(token())) fail("the problem line shows the tracker token");
    expectEq(await h.page.getAttribute("#pubg-pill", "class"), "pill pill-warn", "pill tone");
    expectEq(await h.page.evaluate(() => document.getElementById("dot-pubg").classList.contains("live")), false, "module dot");
    const kept = (await rows()).filter((r) => !r.date);
    expectEq(kept.length, 1, "the last matches stay");
    expectEq(kept[0].cells.slice(1).join("|"), "Vikendi|Custom|#2 / 10|0|12", "the kept match");
    await shot("pubg-unreachable");
  } finally {
    await dev("DELETE", "/_dev/fail");
  }
  await chooseModule("fortnite");
  await chooseModule("pubg");
  await waitText("#pubg-pill", "POLLING");
});

scenario("without a tracker credential the PUBG view says it is not paired", async () => {
  const saved = token();
  const before = await pubgFetches();
  const cleared = await saveSettings({ hook_token: "" });
  if (!cleared.text.startsWith("saved — tracker restarted")) fail("save: " + cleared.text);
  await chooseModule("pubg");
  await waitText("#pubg-problem", "not paired with a server yet");
  expectEq(await text("#pubg-pill"), "UNREACHABLE", "pill");
  // The restart dropped the overview of the old settings; nothing was asked of the server.
  expectEq((await rows()).length, 0, "rows");
  expectEq(await pubgFetches(), before, "requests without a credential");
  await shot("pubg-unpaired");

  const restored = await saveSettings({ hook_token: saved });
  if (!restored.text.startsWith("saved — tracker restarted")) fail("save: " + restored.text);
  await chooseModule("pubg");
  await waitText("#pubg-pill", "POLLING");
  expectEq(await text("#pubg-problem"), "", "problem line once paired again");
  await chooseModule("fortnite");
});
