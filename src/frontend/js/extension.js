// SETTINGS, below the form: the browser-extension folder the companion keeps in step with the
// server — its version, the last sync and what went wrong with it (SettingsService.Extension at
// load, extension:status after every sync).
import { $, q, hhmm, parseTime, quiet, show } from "./ui.js";

function render(st) {
  if (!st || typeof st !== "object") return;
  const version = st.version ? String(st.version) : "";
  $("ext-version").textContent = version ? "v" + version : "not installed yet";
  $("ext-dir").textContent = st.dir
    ? (version ? "unpacked in " : "unpacked into ") + String(st.dir) + (version ? " — load it in Chrome as an unpacked extension" : " once the server publishes it")
    : "";
  const synced = parseTime(st.last_sync);
  $("ext-sync").textContent = synced ? "last sync " + hhmm(synced) + ", then every hour" : "not checked yet";
  const err = $("ext-error");
  err.textContent = st.last_error ? "last sync failed: " + String(st.last_error) : "";
  show(err, Boolean(st.last_error));
}

export default {
  name: "extension",
  init() {
    q.on("extension:status", render);
  },
  load() {
    quiet(q.call("SettingsService.Extension").then(render));
  },
};
