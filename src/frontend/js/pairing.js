// The landing overlay of a companion without a tracker token, and device pairing: the approval
// page opens in the browser and the page polls until the user approved or denied there. The
// approval address is also offered as a link, for a shell that could not open a browser (the
// browser shell on a machine without a desktop only logs it).
import { $, q, errText, quiet, setTone, show } from "./ui.js";
import { chooseModule } from "./views.js";
import { fillForm, showConfigProblem, showPairedChannel } from "./settings.js";

const PAIR_POLL_MS = 3000;

const pairStatus = $("pair-status");
const pairLink = $("pair-link");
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

// The approval page of the pairing in progress as a link; nothing once the pairing is over.
function setPairLink(url) {
  const a = $("pair-link-url");
  const web = typeof url === "string" && /^https?:\/\//i.test(url);
  a.textContent = web ? url : "";
  if (web) a.href = url;
  else a.removeAttribute("href");
  show(pairLink, web);
}

function leaveLanding() {
  show($("landing"), false);
}

async function startPairing() {
  setPairLink("");
  setPairStatus("Opening your browser — approve the pairing in the dashboard…");
  let code;
  try {
    code = await q.call("SettingsService.PairStart");
  } catch (err) {
    setPairStatus(errText(err), "warn");
    return;
  }
  const attempt = follow(code);
  quiet(
    q.call("SettingsService.PairLink").then((url) => {
      if (!attempt.settled) setPairLink(url);
    })
  );
}

// Shows the code and polls for the pairing the companion has in progress.
function follow(code) {
  setPairStatus("Code " + String(code) + " — the approval page shows this same code. Approve it there.");
  // Each attempt has its own settled flag, so an answer to an earlier attempt's poll that arrives
  // late cannot end this one.
  stopPairing();
  const attempt = { timer: null, settled: false };
  attempt.timer = setInterval(() => poll(attempt), PAIR_POLL_MS);
  pairing = attempt;
  return attempt;
}

// The companion keeps the pairing while the page comes and goes: a page loaded again (a reload,
// the browser reopened) shows the same code and goes on polling.
function resume(current) {
  if (pairing || !current || typeof current !== "object" || !current.code) return;
  landingShown = true;
  show($("landing"), true);
  follow(current.code);
  setPairLink(current.approve_url);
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
    quiet(
      q.call("SettingsService.Get").then((cfg) => {
        fillForm(cfg);
        showPairedChannel(r.channel ? String(r.channel) : "", cfg);
      })
    );
    // The approval wrote a good config.json.
    quiet(q.call("SettingsService.ConfigProblem").then(showConfigProblem));
    setTimeout(leaveLanding, 1200);
  } else if (status === "denied" || status === "expired") {
    settle(attempt);
    setPairStatus("Pairing " + status + " — try again.", "warn");
  }
}

function settle(attempt) {
  attempt.settled = true;
  clearInterval(attempt.timer);
  if (pairing === attempt) pairing = null;
  setPairLink("");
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
      setPairLink("");
      leaveLanding();
      chooseModule("settings");
    });
    // Any module chosen from the sidebar leaves the overlay. A pairing in progress goes on: an
    // approval given meanwhile is still taken up.
    for (const btn of document.querySelectorAll(".module")) btn.addEventListener("click", leaveLanding);
  },
  load() {
    quiet(q.call("SettingsService.PairCurrent").then(resume));
  },
  config: landingFromConfig,
};
