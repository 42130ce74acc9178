// PUBG: the overview the server keeps of the player's recent PUBG matches. The poller sends each
// fresh answer as pubg:recent; choosing the module asks for one. The table is built as markup:
// every value passes through esc().
import { $, q, dateLabel, esc, hhmm, list, parseTime, quiet, setPill, show } from "./ui.js";

const MATCH_TYPES = { airoyale: "Casual", official: "Normal", custom: "Custom" };

function matchType(m) {
  const type = m.match_type ? MATCH_TYPES[m.match_type] || String(m.match_type) : "?";
  return m.game_mode ? type + " · " + m.game_mode : type;
}

function num(v) {
  return typeof v === "number" && isFinite(v) ? v : 0;
}

function renderTable(matches) {
  const html = [];
  let lastLabel = null;
  for (const m of matches) {
    const started = parseTime(m.started_at);
    const label = dateLabel(started);
    if (label !== lastLabel) {
      html.push('<tr class="date-row"><td colspan="6">' + esc(label) + "</td></tr>");
      lastLabel = label;
    }
    const place = num(m.place);
    const knocks = num(m.dbnos);
    html.push(
      '<tr class="match-row' +
        (place === 1 ? " win" : "") +
        '"><td>' +
        esc(hhmm(started)) +
        '</td><td class="wrap">' +
        esc(m.map || "?") +
        "</td><td>" +
        esc(matchType(m)) +
        "</td><td>" +
        esc(place > 0 ? "#" + place + " / " + num(m.total) : "—") +
        "</td><td>" +
        esc(num(m.kills) + (knocks > 0 ? " (" + knocks + " kn)" : "")) +
        "</td><td>" +
        esc(num(m.damage)) +
        "</td></tr>"
    );
  }
  $("pubg-body").innerHTML = html.join("");
  show($("pubg-empty"), matches.length === 0);
}

function render(o) {
  if (!o || typeof o !== "object") return;
  const configured = Boolean(o.plugin_enabled && o.player_name);
  const loading = o.problem === "loading";
  const pill = $("pubg-pill");
  if (o.problem && !loading) setPill(pill, "UNREACHABLE", "warn");
  else if (configured) setPill(pill, "POLLING", "live");
  else setPill(pill, o.plugin_enabled ? "NO PLAYER" : "OFF");

  $("pubg-player").textContent = o.player_name
    ? o.player_name + (o.account_id ? "" : " (unresolved)")
    : "set the player name on your dash → PUBG → Settings";
  $("pubg-checked").textContent = hhmm(parseTime(o.checked_at));
  $("pubg-problem").textContent = loading ? "" : o.problem || o.last_error || "";
  $("dot-pubg").classList.toggle("live", configured && !o.problem && !o.last_error);

  renderTable(list(o.matches).filter((m) => m && typeof m === "object"));
}

// Recent answers with the overview it held when called, and only then asks for a fresh one; that
// answer may reach the page after the fresh overview's event. An event since the call is at
// least as new as the answer, which is then dropped.
let events = 0;

function refresh() {
  const before = events;
  quiet(
    q.call("PubgService.Recent").then((o) => {
      if (events === before) render(o);
    })
  );
}

export default {
  name: "pubg",
  init() {
    q.on("pubg:recent", (o) => {
      events++;
      render(o);
    });
  },
  load: refresh,
  // Choosing the module asks for a fresh answer, which follows as pubg:recent.
  shown(view) {
    if (view === "pubg") refresh();
  },
};
