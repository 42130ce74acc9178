// The install banner: a portable copy offers to install itself; the offer can be dismissed.
import { $, q, errMessage, quiet, show } from "./ui.js";

function renderInstall(s) {
  if (s && typeof s === "object" && s.prompt) {
    $("install-text").textContent = "Running portable — install to " + String(s.to || "") + "?";
    $("install-now").disabled = false;
    show($("install-banner"), true);
  } else {
    show($("install-banner"), false);
  }
}

export function refreshInstall() {
  return quiet(q.call("SettingsService.InstallState").then(renderInstall));
}

async function installNow() {
  const btn = $("install-now");
  btn.disabled = true;
  $("install-text").textContent = "Installing — restarting from the new home…";
  try {
    await q.call("SettingsService.InstallNow");
  } catch (err) {
    $("install-text").textContent = "Install failed: " + errMessage(err);
    btn.disabled = false;
  }
}

export default {
  name: "install",
  init() {
    $("install-now").addEventListener("click", installNow);
    $("install-dismiss").addEventListener("click", () => {
      quiet(q.call("SettingsService.DismissInstall"));
      show($("install-banner"), false);
    });
  },
  load: refreshInstall,
};
