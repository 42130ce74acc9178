// FORTNITE → STATUS: the tracker's state, delivery, the outbox with its flush, and the live log.
import { $, q, errText, list, parseTime, quiet, setPill, setTone } from "./ui.js";

const LOG_MAX = 500;
const FOLLOW_SLACK = 4; // px from the end that still counts as "at the end"
const BEAT_FRESH_MS = 15000;

let lastTracker = null;

// A card takes the colour of what it says, so that a problem shows from across the room.
function setCard(pill, text, kind) {
  setPill(pill, text, kind);
  const card = pill.closest(".card");
  card.classList.remove("card-warn", "card-amber");
  if (kind === "warn" || kind === "amber") card.classList.add("card-" + kind);
}

function renderTracker(st) {
  if (!st || typeof st !== "object") return;
  lastTracker = st;
  const pill = $("tracker-pill");
  const line = $("tracker-line");
  if (st.problem && st.dir_missing) {
    // Not a failure: the tracker waits for the folder and starts watching once it is there.
    setCard(pill, "NO FOLDER", "amber");
    line.textContent = st.problem;
  } else if (st.problem) {
    setCard(pill, "STOPPED", "warn");
    line.textContent = st.problem;
  } else if (st.running) {
    const beat = parseTime(st.last_beat);
    const fresh = beat !== null && Date.now() - beat.getTime() < BEAT_FRESH_MS;
    if (fresh) setCard(pill, "WATCHING", "live");
    else setCard(pill, "STARTING…", "");
    line.textContent = st.dir || "";
  } else {
    setCard(pill, "STOPPED", "");
    line.textContent = st.dir || "";
  }
  $("dot-fortnite").classList.toggle("live", Boolean(st.running) && !st.problem);

  const watching = Boolean(st.running) && !st.problem;
  const dpill = $("delivery-pill");
  const dline = $("delivery-line");
  if (st.push_enabled && st.delivery_problem) {
    // The server refused the credential: nothing arrives until the companion is paired again.
    setCard(dpill, "REFUSED", "warn");
    dline.textContent = String(st.delivery_problem);
  } else if (st.push_enabled && st.delivery_failing) {
    // The last post failed: matches wait in the outbox until the server takes one again.
    setCard(dpill, "FAILING", "warn");
    dline.textContent =
      "matches wait in the outbox and are retried every 5 minutes — last error: " + String(st.delivery_failing);
  } else if (st.push_enabled && watching) {
    setCard(dpill, "ARMED", "live");
    dline.textContent = "matches deliver to your dashboard as games end";
  } else if (st.push_enabled) {
    // Set up, but the tracker is not watching: say so instead of claiming all is well.
    setCard(dpill, "ON HOLD", "amber");
    dline.textContent = "matches deliver once the tracker watches its folder again";
  } else {
    setCard(dpill, "OFF", "");
    dline.textContent = "set the server URL and tracker credential in Settings";
  }

  const pending = Number(st.pending) || 0;
  const rejected = Number(st.rejected) || 0;
  let outbox = pending + " waiting";
  if (rejected > 0) outbox += " · " + rejected + " rejected";
  $("outbox-value").textContent = outbox;
}

async function flush() {
  const btn = $("flush");
  const out = $("flush-result");
  btn.disabled = true;
  setTone(out, "");
  out.textContent = "";
  try {
    const r = (await q.call("TrackerService.FlushNow")) || {};
    const sent = Number(r.sent) || 0;
    const failed = Number(r.failed) || 0;
    // The same words as the outbox card: refused ones are set aside, the others still wait.
    const rejected = Number(r.rejected) || 0;
    const waiting = "waiting" in r ? Number(r.waiting) || 0 : failed - rejected;
    let text = "sent " + sent;
    if (rejected > 0) text += ", " + rejected + " rejected";
    if (waiting > 0) text += ", " + waiting + " still waiting";
    out.textContent = text;
    setTone(out, rejected > 0 ? "warn" : failed > 0 ? "amber" : "live");
  } catch (err) {
    out.textContent = errText(err);
    setTone(out, "warn");
  } finally {
    btn.disabled = false;
  }
}

// ---- live log ---------------------------------------------------------------------------------

// One text node per line ("line\n"), so that appending and trimming leave the other lines — and
// a selection the user is making in them — alone.
const logEl = $("log");

function logAtEnd() {
  return logEl.scrollHeight - logEl.scrollTop - logEl.clientHeight <= FOLLOW_SLACK;
}

function scrollLogToEndIfFollowing() {
  if (logEl.dataset.follow !== "0") logEl.scrollTop = logEl.scrollHeight;
}

function trimLog() {
  while (logEl.childNodes.length > LOG_MAX) logEl.removeChild(logEl.firstChild);
}

function loadLog(lines) {
  const frag = document.createDocumentFragment();
  for (const line of list(lines).slice(-LOG_MAX)) frag.appendChild(document.createTextNode(String(line) + "\n"));
  logEl.textContent = "";
  logEl.appendChild(frag);
  logEl.scrollTop = logEl.scrollHeight;
}

function appendLog(line) {
  // A hidden panel has no layout; it keeps following unless the user scrolled away.
  const follow = logEl.offsetParent === null ? logEl.dataset.follow !== "0" : logAtEnd();
  logEl.appendChild(document.createTextNode(String(line) + "\n"));
  trimLog();
  if (follow) logEl.scrollTop = logEl.scrollHeight;
}

export default {
  name: "status",
  init() {
    // A heartbeat that stops coming must not leave "WATCHING" up: judge the last status again.
    setInterval(() => {
      if (lastTracker) renderTracker(lastTracker);
    }, 5000);
    $("flush").addEventListener("click", flush);
    logEl.addEventListener("scroll", () => {
      logEl.dataset.follow = logAtEnd() ? "1" : "0";
    });
    q.on("tracker:status", renderTracker);
    q.on("log:line", appendLog);
  },
  load() {
    quiet(q.call("TrackerService.Status").then(renderTracker));
    quiet(q.call("TrackerService.LogTail").then(loadLog));
  },
  shown(view) {
    if (view === "status") scrollLogToEndIfFollowing();
  },
};
