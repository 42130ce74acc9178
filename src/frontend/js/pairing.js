// The landing overlay of a companion without a tracker token, and device pairing: the approval
// page opens in the browser and the page polls until the user approved or denied there.
import { $, q, errText, quiet, setTone, show } from "./ui.js";
import { chooseModule } from "./views.js";
import { fillForm } from "./settings.js";

const PAIR_POLL_MS = 3000;

const pairStatus = $("pair-status");
let pairing = null; // { timer, settled }
let landingShown = false;

function stopPairing() {
  if (!pairing) return;
  pairing.settled = true;
  clearInterval(pairing.timer);
  pairing = null;
}

function setPairStatus(text, tone) {
  pairStatus.textContent = text;
  setTone(pairStatus, tone || "");
}

async function startPairing() {
  setPairStatus("Opening your browser — approve the pairing in the dashboard…");
  let code;
  try {
    code = await q.call("SettingsService.PairStart");
  } catch (err) {
    setPairStatus(errText(err), "warn");
    return;
  }
  setPairStatus("Code " + String(code) + " — the approval page shows this same code. Approve it there.");

  // Each attempt has its own settled flag, so an answer to an earlier attempt's poll that arrives
  // late cannot end this one.
  stopPairing();
  const attempt = { timer: null, settled: false };
  attempt.timer = setInterval(() => poll(attempt), PAIR_POLL_MS);
  pairing = attempt;
}

// Polls may overlap (a new one every 3 s, each allowed 10 s): the first final answer wins.
async function poll(attempt) {
  let r;
  try {
    r = (await q.call("SettingsService.PairPoll")) || {};
  } catch (err) {
    if (attempt.settled) return;
    settle(attempt);
    setPairStatus(errText(err), "warn");
    return;
  }
  if (attempt.settled) return;
  const status = String(r.status || "");
  if (status === "approved") {
    settle(attempt);
    setPairStatus("Paired with " + (r.channel ? String(r.channel) : "your channel") + " — watching for matches.", "live");
    quiet(q.call("SettingsService.Get").then(fillForm));
    setTimeout(() => show($("landing"), false), 1200);
  } else if (status === "denied" || status === "expired") {
    settle(attempt);
    setPairStatus("Pairing " + status + " — try again.", "warn");
  }
}

function settle(attempt) {
  attempt.settled = true;
  clearInterval(attempt.timer);
  if (pairing === attempt) pairing = null;
}

function landingFromConfig(cfg) {
  if (landingShown || !cfg || typeof cfg !== "object") return;
  if (!cfg.hook_token) {
    landingShown = true;
    show($("landing"), true);
  }
}

export default {
  name: "pairing",
  init() {
    $("pair-start").addEventListener("click", startPairing);
    $("pair-manual").addEventListener("click", () => {
      stopPairing();
      show($("landing"), false);
      chooseModule("settings");
    });
  },
  config: landingFromConfig,
};
