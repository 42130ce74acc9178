// What the platform and the build allow (Oodle on macOS, self-update in developer builds, the
// start-at-login wording) and developer mode, toggled by ten quick clicks on the brand mark.
import { $, q, errMessage, quiet, setTone, show } from "./ui.js";
import { refreshInstall } from "./install.js";

const DEV_CLICKS = 10;
const DEV_CLICK_GAP_MS = 1600;

// Until the companion tells otherwise: a Windows release build without developer mode.
const platform = { os: "windows", dev_build: false, dev_mode: false };
let devClicks = 0;
let devTimer = null;

export function updatesLive() {
  return Boolean(platform.dev_mode) || (platform.os !== "darwin" && !platform.dev_build);
}

function applyPlatform() {
  const mac = platform.os === "darwin";
  const oodleOff = mac && !platform.dev_mode;
  for (const id of ["f-oodle_dll", "browse-oodle", "detect-oodle"]) $(id).disabled = oodleOff;
  $("field-oodle").classList.toggle("dimmed", oodleOff);
  show($("oodle-tag"), mac);

  const live = updatesLive();
  const state = $("update-state");
  $("update-check").disabled = !live;
  show($("update-tag"), !live && mac);
  if (!live) {
    show($("update-banner"), false);
    state.textContent = mac ? "" : "dev build — self-update off";
    setTone(state, "");
  } else if (state.textContent === "dev build — self-update off") {
    state.textContent = "";
  }

  show($("dev-tag"), Boolean(platform.dev_mode));
  // Only a Windows machine gets "Start with Windows".
  $("autostart-label").textContent = platform.os === "windows" ? "Start with Windows" : "Start at login";
}

function applyPlatformAnswer(p) {
  if (!p || typeof p !== "object") return;
  if (typeof p.os === "string") platform.os = p.os;
  platform.dev_build = Boolean(p.dev_build);
  platform.dev_mode = Boolean(p.dev_mode);
  applyPlatform();
}

function brandClicked() {
  clearTimeout(devTimer);
  devClicks += 1;
  if (devClicks >= DEV_CLICKS) {
    devClicks = 0;
    toggleDevMode();
    return;
  }
  devTimer = setTimeout(() => {
    devClicks = 0;
  }, DEV_CLICK_GAP_MS);
}

async function toggleDevMode() {
  try {
    const on = await q.call("SettingsService.ToggleDevMode");
    platform.dev_mode = Boolean(on);
    applyPlatform();
    refreshInstall();
  } catch (err) {
    console.error("developer mode:", errMessage(err));
  }
}

export default {
  name: "platform",
  init() {
    $("brand").addEventListener("click", brandClicked);
    applyPlatform();
  },
  load() {
    quiet(q.call("SettingsService.Platform").then(applyPlatformAnswer));
  },
};
