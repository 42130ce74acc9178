// FORTNITE → MATCHES, one match opened: placing, statistics, eliminations with their times, and
// the route drawn as a picture over the match's extent. The companion decodes the detail again
// from the replay file on request (TrackerService.Match), so it is there while the file is.
// Built as elements with textContent; the picture is SVG made with createElementNS.
import { $, q, errText, hhmm, modeLabel, parseTime, setTone, show } from "./ui.js";

const SVG = "http://www.w3.org/2000/svg";
const PICTURE = 360; // the picture's side in its own units
const MARGIN = 0.06; // of the extent, on every side

let opened = null; // replay id of the match shown

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// Milliseconds since the match started as m:ss.
function clock(ms) {
  const s = Math.max(0, Math.floor(num(ms) / 1000));
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function pos(p) {
  return p && typeof p === "object" && Number.isFinite(Number(p.x)) && Number.isFinite(Number(p.y)) ? [Number(p.x), Number(p.y)] : null;
}

// A player as the page can name them: the owner is "you", others by name or a short account id.
function namer(d) {
  const names = new Map();
  for (const p of Array.isArray(d.players) ? d.players : []) {
    if (p && p.account_id) names.set(String(p.account_id), p.name ? String(p.name) : "");
  }
  return (id) => {
    id = String(id || "");
    if (!id) return "?";
    if (d.owner && id === String(d.owner)) return "you";
    return names.get(id) || id.slice(0, 8);
  };
}

const ROLE_TEXT = { kill: "you eliminated", knock: "you knocked", death: "eliminated you" };

function elimRows(d) {
  const name = namer(d);
  const tbody = $("detail-elims-body");
  tbody.textContent = "";
  const elims = Array.isArray(d.elims) ? d.elims : [];
  for (const e of elims) {
    const tr = el("tr", "elim-row" + (e.role ? " elim-" + e.role : ""));
    tr.appendChild(el("td", "", clock(e.t_ms)));
    const what = e.role ? ROLE_TEXT[e.role] || e.role : e.knocked ? "knocked" : "eliminated";
    tr.appendChild(el("td", "", what));
    tr.appendChild(el("td", "wrap", e.role === "death" ? name(e.killer) : e.role ? name(e.victim) : name(e.killer) + " → " + name(e.victim)));
    tbody.appendChild(tr);
  }
  show($("detail-elims-empty"), elims.length === 0);
}

function statRows(d) {
  const st = d.stats && typeof d.stats === "object" ? d.stats : {};
  const rows = [
    ["eliminations", num(st.eliminations)],
    ["assists", num(st.assists)],
    ["revives", num(st.revives)],
    ["accuracy", Math.round(num(st.accuracy) * 100) + " %"],
    ["damage dealt", num(st.weapon_damage) + num(st.other_damage)],
    ["damage taken", num(st.damage_taken)],
    ["damage to structures", num(st.damage_to_structures)],
    ["materials gathered", num(st.materials_gathered)],
    ["materials used", num(st.materials_used)],
  ];
  const list = $("detail-stats");
  list.textContent = "";
  for (const [label, value] of rows) {
    const item = el("div", "stat");
    item.appendChild(el("span", "stat-label", label));
    item.appendChild(el("span", "stat-value", value));
    list.appendChild(item);
  }
}

// The route and the places of the eliminations, over the extent of everything drawn, x to the
// right and y down, one scale for both.
function picture(d) {
  const box = $("detail-map");
  box.textContent = "";
  const route = (Array.isArray(d.route) ? d.route : []).filter((p) => Array.isArray(p) && p.length >= 2).map((p) => [num(p[0]), num(p[1])]);
  const landing = pos(d.landing);
  const marks = [];
  for (const e of Array.isArray(d.elims) ? d.elims : []) {
    const at = pos(e.victim_pos) || pos(e.killer_pos);
    if (at) marks.push({ at, role: e.role || "" });
  }
  const all = route.concat(marks.map((m) => m.at));
  if (landing) all.push(landing);
  if (all.length === 0) {
    box.appendChild(el("p", "empty", "Nothing to draw: the replay holds no route and no places."));
    return;
  }
  let [minX, minY, maxX, maxY] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [x, y] of all) {
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }
  const span = Math.max(maxX - minX, maxY - minY, 1000); // at least 10 m, so one point is not a zoom
  const pad = span * MARGIN;
  const scale = PICTURE / (span + 2 * pad);
  const cx = (minX + maxX) / 2;
  const cy = (minY + maxY) / 2;
  const at = ([x, y]) => [PICTURE / 2 + (x - cx) * scale, PICTURE / 2 + (y - cy) * scale];

  const s = svg("svg", { viewBox: "0 0 " + PICTURE + " " + PICTURE, class: "map", role: "img", "aria-label": "route of the match" });
  s.appendChild(svg("rect", { x: 0, y: 0, width: PICTURE, height: PICTURE, class: "map-ground" }));
  if (route.length > 1) {
    s.appendChild(svg("polyline", { points: route.map((p) => at(p).map((v) => v.toFixed(1)).join(",")).join(" "), class: "map-route" }));
  }
  for (const m of marks) {
    const [x, y] = at(m.at);
    if (m.role === "death") {
      const g = svg("g", { class: "map-elim map-death" });
      g.appendChild(svg("line", { x1: x - 5, y1: y - 5, x2: x + 5, y2: y + 5 }));
      g.appendChild(svg("line", { x1: x - 5, y1: y + 5, x2: x + 5, y2: y - 5 }));
      s.appendChild(g);
    } else {
      s.appendChild(svg("circle", { cx: x, cy: y, r: m.role ? 4.5 : 3, class: "map-elim" + (m.role ? " map-" + m.role : "") }));
    }
  }
  if (landing) {
    const [x, y] = at(landing);
    s.appendChild(svg("circle", { cx: x, cy: y, r: 6, class: "map-landing" }));
  }
  // A scale bar of a round length in metres (game units are centimetres).
  const metres = [10, 25, 50, 100, 250, 500, 1000, 2500].find((m) => m * 100 * scale >= PICTURE / 6) || 5000;
  const bar = metres * 100 * scale;
  s.appendChild(svg("line", { x1: 12, y1: PICTURE - 14, x2: 12 + bar, y2: PICTURE - 14, class: "map-scale" }));
  const label = svg("text", { x: 12, y: PICTURE - 20, class: "map-scale-text" });
  label.textContent = metres + " m";
  s.appendChild(label);
  box.appendChild(s);
}

function render(d) {
  const started = parseTime(d.started_at);
  const placing = d.placing && typeof d.placing === "object" ? d.placing : {};
  const place = num(placing.position) > 0 ? "#" + num(placing.position) + " / " + num(placing.total_players) : "—";
  $("detail-title").textContent =
    (started ? started.toLocaleDateString(undefined, { day: "numeric", month: "short" }) + " " + hhmm(started) : "undated") + " · " + modeLabel(d.mode);
  $("detail-place").textContent = place;
  $("detail-length").textContent = num(d.duration_ms) > 0 ? clock(d.duration_ms) : "—";
  $("detail-kills").textContent = String(num(d.stats && d.stats.eliminations));
  statRows(d);
  elimRows(d);
  picture(d);
  const why = $("detail-route-note");
  const missing = d.route_missing ? String(d.route_missing) : "";
  why.textContent = missing
    ? "No route: " + (missing.startsWith("no decompressor configured") ? "no Oodle library is set in Settings" : missing) + ". The places of the eliminations are drawn."
    : Array.isArray(d.route) && d.route.length > 0
      ? ""
      : "The replay holds no route for this match.";
  show(why, why.textContent !== "");
  show($("detail-body"), true);
}

// Opens the detail of a match in place of the table.
export async function openMatch(replayID) {
  opened = replayID;
  show($("matches-list"), false);
  show($("match-detail"), true);
  show($("detail-body"), false);
  const status = $("detail-status");
  status.textContent = "decoding the replay…";
  setTone(status, "");
  show(status, true);
  $("detail-title").textContent = String(replayID);
  try {
    const d = await q.call("TrackerService.Match", replayID);
    if (opened !== replayID) return;
    show(status, false);
    render(d || {});
  } catch (err) {
    if (opened !== replayID) return;
    status.textContent = errText(err);
    setTone(status, "warn");
  }
}

export function closeMatch() {
  opened = null;
  show($("match-detail"), false);
  show($("matches-list"), true);
}

export function initMatchDetail() {
  $("detail-back").addEventListener("click", closeMatch);
}
