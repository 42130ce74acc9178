// The update banner and the update line in SETTINGS: a release found, its download, its install.
import { $, q, errMessage, errText, setTone, show } from "./ui.js";
import { updatesLive } from "./platform.js";

const updateBanner = $("update-banner");
const updateText = $("update-text");
const updateBtn = $("update-install");
const updateState = $("update-state");

function versionOf(release) {
  if (release && typeof release === "object") return String(release.version || "");
  return release === undefined || release === null ? "" : String(release);
}

function available(release) {
  if (!updatesLive()) return;
  const v = versionOf(release);
  updateText.textContent = "Update available: v" + v;
  setTone(updateText, "");
  updateBtn.disabled = false;
  show(updateBanner, true);
  updateState.textContent = "v" + v + " available";
  setTone(updateState, "live");
}

function failed(e) {
  const message = e && typeof e === "object" ? String(e.message || "") : String(e || "");
  updateState.textContent = "update error: " + message;
  setTone(updateState, "warn");
  if (!updateBanner.hidden) {
    updateText.textContent = "Update failed: " + message;
    setTone(updateText, "warn");
    updateBtn.disabled = false;
  }
}

function progress(p) {
  if (!p || typeof p !== "object") return;
  const total = Number(p.total) || 0;
  if (total > 0) {
    const pct = Math.round(((Number(p.written) || 0) / total) * 100);
    updateText.textContent = "Downloading… " + pct + "%";
    setTone(updateText, "");
  }
}

async function install() {
  updateBtn.disabled = true;
  updateText.textContent = "Downloading…";
  setTone(updateText, "");
  try {
    await q.call("UpdateService.Install");
  } catch (err) {
    updateText.textContent = "Update failed: " + errMessage(err);
    setTone(updateText, "warn");
    updateBtn.disabled = false;
  }
}

async function check() {
  updateState.textContent = "checking…";
  setTone(updateState, "");
  try {
    await q.call("UpdateService.Check");
  } catch (err) {
    updateState.textContent = errText(err);
    setTone(updateState, "warn");
  }
}

export default {
  name: "updates",
  init() {
    q.on("update:available", available);
    q.on("update:none", () => {
      updateState.textContent = "up to date";
      setTone(updateState, "");
    });
    q.on("update:error", failed);
    q.on("update:progress", progress);
    updateBtn.addEventListener("click", install);
    $("update-check").addEventListener("click", check);
  },
};
