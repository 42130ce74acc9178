// VOICE: transcription. Capture and speech-to-text state, the delivered count, the level meter,
// the arm button and the transcript. The view follows scribe:status; the arm button's own answer
// is never shown, because an event already on its way may be newer. The microphones it lists
// fill the choice in SETTINGS.
import { $, q, errText, list, parseTime, quiet, setPill, setTone } from "./ui.js";
import { showDevices } from "./settings.js";

const LINES_MAX = 200;
const FOLLOW_SLACK = 4; // px from the end that still counts as "at the end"
const NO_KEY = "mic check only — add your ElevenLabs API key in Settings to transcribe";

let armed = false;
let statusEvents = 0;

function setLevel(level) {
  const v = typeof level === "number" && isFinite(level) && level > 0 ? level : 0;
  // The square root spreads quiet speech over more of the bar than the raw peak would.
  $("voice-level").style.width = Math.min(100, Math.round(Math.sqrt(v) * 100)) + "%";
}

function render(st) {
  if (!st || typeof st !== "object") return;
  armed = Boolean(st.armed);
  const stt = st.stt ? String(st.stt) : "";

  const capture = $("voice-capture-pill");
  if (st.problem) setPill(capture, "STOPPED", "warn");
  else if (st.capturing) setPill(capture, "LIVE", "live");
  else setPill(capture, armed ? "STARTING…" : "OFF");
  $("voice-device").textContent = st.device || "default microphone";

  setPill(
    $("voice-stt-pill"),
    stt ? stt.toUpperCase() : "OFF",
    stt === "connected" ? "live" : stt === "no key" ? "warn" : ""
  );
  $("voice-problem").textContent = st.problem || st.last_error || (stt === "no key" ? NO_KEY : "");

  const stored = Number(st.stored) || 0;
  const pending = Number(st.pending) || 0;
  $("voice-delivered").textContent = stored + (pending > 0 ? " · " + pending + " waiting" : "");

  $("dot-voice").classList.toggle("live", Boolean(st.capturing) && !st.problem);
  if (!st.capturing) setLevel(0);
  $("voice-arm").textContent = armed ? "Stop capture" : "Start capture";
}

async function arm() {
  const hint = $("voice-arm-hint");
  hint.textContent = "";
  setTone(hint, "");
  try {
    // The answer is not rendered: the scribe:status events that the restart sends are.
    await q.call("ScribeService.Arm", !armed);
  } catch (err) {
    hint.textContent = errText(err);
    setTone(hint, "warn");
  }
}

// ---- transcript -------------------------------------------------------------------------------

// One text node per line, as in the live log, so that appending and trimming leave a selection
// in the other lines alone.
const transcript = $("voice-transcript");

function pad2(n) {
  return String(n).padStart(2, "0");
}

function lineText(line) {
  const at = parseTime(line.at);
  const time = at ? pad2(at.getHours()) + ":" + pad2(at.getMinutes()) + ":" + pad2(at.getSeconds()) : "--:--:--";
  return time + "  " + String(line.body === undefined || line.body === null ? "" : line.body) + "\n";
}

function atEnd() {
  return transcript.scrollHeight - transcript.scrollTop - transcript.clientHeight <= FOLLOW_SLACK;
}

function appendLines(lines) {
  // A hidden panel has no layout; it keeps following unless the user scrolled away.
  const follow = transcript.offsetParent === null ? transcript.dataset.follow !== "0" : atEnd();
  for (const line of lines) transcript.appendChild(document.createTextNode(lineText(line)));
  while (transcript.childNodes.length > LINES_MAX) transcript.removeChild(transcript.firstChild);
  if (follow) transcript.scrollTop = transcript.scrollHeight;
}

// Lines that arrive as events before the load-time answer are kept until it is there, and
// shown after it unless the answer already held them.
let early = [];
let loaded = false;

function addLine(line) {
  if (!line || typeof line !== "object") return;
  if (!loaded) early.push(line);
  else appendLines([line]);
}

function loadLines(newestFirst) {
  const lines = list(newestFirst).filter((l) => l && typeof l === "object").reverse();
  const seen = new Set(lines.map((l) => l.at + "\u0000" + l.body));
  loaded = true;
  appendLines(lines.concat(early.filter((l) => !seen.has(l.at + "\u0000" + l.body))));
  early = [];
}

export default {
  name: "voice",
  init() {
    $("voice-arm").addEventListener("click", arm);
    transcript.addEventListener("scroll", () => {
      transcript.dataset.follow = atEnd() ? "1" : "0";
    });
    q.on("scribe:status", (st) => {
      statusEvents++;
      render(st);
    });
    q.on("scribe:level", setLevel);
    q.on("scribe:line", addLine);
  },
  load() {
    const before = statusEvents;
    quiet(
      q.call("ScribeService.Status").then((st) => {
        // An event since the call is at least as new as this answer.
        if (statusEvents === before) render(st);
      })
    );
    q.call("ScribeService.Lines").then(loadLines, () => loadLines([]));
    quiet(q.call("ScribeService.Devices").then(showDevices));
  },
  shown(view) {
    if (view === "voice" && transcript.dataset.follow !== "0") transcript.scrollTop = transcript.scrollHeight;
  },
};
