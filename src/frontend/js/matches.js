// FORTNITE → MATCHES: the matches of this run, grouped by day, with their delivery state. The one
// place built as markup: every value passes through esc().
import { $, q, dateLabel, esc, hhmm, list, modeLabel, parseTime, quiet, show } from "./ui.js";
import { closeMatch, initMatchDetail, openMatch } from "./matchdetail.js";

const DELIVERY_TONE = { pushed: "live", spooled: "amber", rejected: "warn", failed: "warn" };

let matches = []; // match summaries, this page's copy

function renderMatches() {
  const rows = matches.slice().sort((a, b) => {
    const x = a && a.started_at && parseTime(a.started_at) ? String(a.started_at) : "";
    const y = b && b.started_at && parseTime(b.started_at) ? String(b.started_at) : "";
    if (x === y) return 0;
    if (!x) return 1;
    if (!y) return -1;
    return x < y ? 1 : -1;
  });
  const html = [];
  let lastLabel = null;
  for (const m of rows) {
    const started = parseTime(m.started_at);
    const label = dateLabel(started);
    if (label !== lastLabel) {
      html.push('<tr class="date-row"><td colspan="5">' + esc(label) + "</td></tr>");
      lastLabel = label;
    }
    const placing = Number(m.placing) || 0;
    const place = placing > 0 ? "#" + placing + " / " + (Number(m.lobby) || 0) : "—";
    const state = String(m.delivery || "");
    const tone = DELIVERY_TONE[state] || "muted";
    // A replay that could not be decoded shows why; one decoded with warnings carries a marker
    // whose title lists them.
    const failed = state === "failed";
    const warnings = list(m.warnings).map(String);
    const marker = warnings.length
      ? ' <span class="warn-mark" title="' + esc(warnings.join("\n")) + '">⚠ ' + esc(warnings.length) + "</span>"
      : "";
    html.push(
      '<tr class="match-row' +
        (placing === 1 ? " win" : "") +
        (failed ? "" : " openable") +
        '" data-replay="' +
        esc(m.replay_id) +
        '">' +
        "<td>" +
        esc(hhmm(started)) +
        "</td><td" +
        (failed ? ' class="failed-reason" title="' + esc(failedText(m)) + '">' + esc(failedText(m)) : ">" + esc(modeLabel(m.mode))) +
        marker +
        "</td><td>" +
        esc(place) +
        "</td><td>" +
        esc(failed ? "—" : Number(m.kills) || 0) +
        '</td><td class="delivery tone-' +
        tone +
        '">' +
        esc(state.toUpperCase()) +
        "</td></tr>"
    );
  }
  $("matches-body").innerHTML = html.join("");
  show($("matches-empty"), rows.length === 0);
  showRouteNote(rows);
}

// A route missing for want of a decompressor is a fact about the set-up, not about one match:
// said once, in words, above the matches it concerns.
function showRouteNote(rows) {
  const m = rows.find((r) => r && r.route_missing);
  const note = $("matches-note");
  if (m) {
    const reason = String(m.route_missing);
    note.textContent = reason.startsWith("no decompressor configured")
      ? "Routes are not decoded: no Oodle library is set in Settings. Matches still deliver with their placing, statistics and eliminations, just without the route."
      : "Routes are not decoded (" + reason + "). Matches still deliver, without the route.";
  }
  show(note, Boolean(m));
}

// A failed row names its file (the replay id of a file that could not be read) and the reason.
function failedText(m) {
  const name = m.replay_id ? String(m.replay_id) + ": " : "";
  return name + (m.problem ? String(m.problem) : "could not be decoded");
}

function addMatch(summary) {
  if (!summary || typeof summary !== "object") return;
  // One row per replay: a newer decode replaces the old row.
  matches = matches.filter((x) => x.replay_id !== summary.replay_id);
  matches.unshift(summary);
  renderMatches();
}

function setDelivery(change) {
  if (!change || typeof change !== "object") return;
  const m = matches.find((x) => x.replay_id === change.replay_id);
  if (!m) return;
  m.delivery = change.state;
  renderMatches();
}

function loadMatches(answer) {
  // Matches announced by events before this answer came stay listed.
  const loaded = list(answer).filter((m) => m && typeof m === "object");
  const ids = new Set(loaded.map((m) => m.replay_id));
  const early = matches.filter((m) => !ids.has(m.replay_id));
  matches = early.concat(loaded);
  renderMatches();
}

export default {
  name: "matches",
  init() {
    q.on("tracker:match", addMatch);
    q.on("tracker:delivery", setDelivery);
    initMatchDetail();
    // A decoded match opens its detail; a failed row has none.
    $("matches-body").addEventListener("click", (ev) => {
      const row = ev.target.closest("tr.match-row.openable");
      if (row) openMatch(row.dataset.replay);
    });
    renderMatches();
  },
  shown(view) {
    if (view !== "matches") closeMatch();
  },
  load() {
    quiet(q.call("TrackerService.Matches").then(loadMatches));
  },
};
