// SETTINGS: the form (read, save with its warnings), the file pickers, Oodle detection, the
// microphone choice, the account suggestions and the channel this companion was paired with.
import { $, q, errText, list, quiet, setTone, show } from "./ui.js";
import { configLoaded } from "./views.js";

const SAVED_MIC = "saved";
const HINTS = {
  demos_dir: () => "empty = " + (defaults.demos_dir || ""),
  oodle_dll: () => "without it matches still deliver, just without the route",
};

const form = $("settings-form");
const deviceSelect = $("f-scribe_device_id");
let defaults = { server_url: "", demos_dir: "", oodle_dll: "" };
let devices = [];
let storedDevice = "";
// The channel of the last approval, and the tracker credential it handed over: the channel is
// shown while that credential is the stored one.
let paired = { channel: "", token: "" };

export function fillForm(cfg) {
  if (!cfg || typeof cfg !== "object") return;
  for (const el of form.elements) {
    if (!el.name) continue;
    const v = cfg[el.name];
    if (el.type === "checkbox") el.checked = Boolean(v);
    else if (el.name === "scribe_device_id") storedDevice = v === undefined || v === null ? "" : String(v);
    else el.value = v === undefined || v === null ? "" : String(v);
  }
  selectDevice();
  renderPaired(cfg);
}

function renderPaired(cfg) {
  const el = $("paired-channel");
  const on = paired.channel !== "" && paired.token !== "" && cfg.hook_token === paired.token;
  el.textContent = on ? "paired with " + paired.channel : "";
  show(el, on);
}

// After an approval: `channel` as the approval named it, `cfg` the configuration it stored.
export function showPairedChannel(channel, cfg) {
  if (!cfg || typeof cfg !== "object") return;
  paired = { channel: channel ? String(channel) : "your channel", token: String(cfg.hook_token || "") };
  renderPaired(cfg);
}

function readForm() {
  const rec = {};
  for (const el of form.elements) {
    if (!el.name) continue;
    rec[el.name] = el.type === "checkbox" ? el.checked : String(el.value).trim();
  }
  return rec;
}

// ---- microphone -------------------------------------------------------------------------------

// The microphone choice: the devices, then the stored one when it is not connected, so that an
// unrelated save keeps it.
function renderDevices() {
  while (deviceSelect.options.length > 1) deviceSelect.remove(1);
  for (const d of devices) {
    const opt = document.createElement("option");
    opt.value = String(d.id === undefined || d.id === null ? "" : d.id);
    opt.textContent = String(d.name || d.id || "") + (d.default ? " (default)" : "");
    deviceSelect.appendChild(opt);
  }
  selectDevice();
}

function selectDevice() {
  const old = deviceSelect.querySelector('option[data-kind="' + SAVED_MIC + '"]');
  if (old) old.remove();
  const known = devices.some((d) => String(d.id) === storedDevice);
  if (storedDevice && !known) {
    const opt = document.createElement("option");
    opt.value = storedDevice;
    opt.dataset.kind = SAVED_MIC;
    opt.textContent = "Saved microphone (not connected)";
    deviceSelect.appendChild(opt);
  }
  deviceSelect.value = storedDevice;
}

// The answer of ScribeService.Devices: lists the microphones, then reads the stored choice again
// so that it is selected among them.
export function showDevices(answer) {
  devices = list(answer).filter((d) => d && typeof d === "object");
  renderDevices();
  return quiet(
    q.call("SettingsService.Get").then((cfg) => {
      if (cfg && typeof cfg === "object") {
        storedDevice = cfg.scribe_device_id ? String(cfg.scribe_device_id) : "";
        selectDevice();
      }
    })
  );
}

// ---- account suggestions ----------------------------------------------------------------------

function renderCandidates(answer) {
  const dl = $("account-candidates");
  dl.textContent = "";
  for (const c of list(answer)) {
    if (!c || !c.id) continue;
    const opt = document.createElement("option");
    opt.value = String(c.id);
    if (c.name) opt.label = String(c.name);
    dl.appendChild(opt);
  }
}

function refreshCandidates() {
  return quiet(q.call("SettingsService.AccountCandidates").then(renderCandidates));
}

// ---- hints, defaults, pickers -----------------------------------------------------------------

function setHint(field, text, isError) {
  const el = $("hint-" + field);
  el.textContent = text === undefined ? HINTS[field]() : text;
  setTone(el, isError ? "warn" : "");
}

function applyDefaults(d) {
  if (!d || typeof d !== "object") return;
  defaults = { ...defaults, ...d };
  $("f-server_url").placeholder = defaults.server_url || "";
  $("f-demos_dir").placeholder = defaults.demos_dir || "";
  $("f-oodle_dll").placeholder = defaults.oodle_dll || "";
  setHint("demos_dir");
}

async function save(ev) {
  ev.preventDefault();
  const out = $("settings-result");
  const btn = $("settings-save");
  btn.disabled = true;
  out.textContent = "";
  setTone(out, "");
  try {
    const warnings = list(await q.call("SettingsService.Save", readForm())).map(String);
    if (warnings.length) {
      out.textContent = "saved — tracker restarted · " + warnings.join(" · ");
      setTone(out, "amber");
    } else {
      out.textContent = "saved — tracker restarted";
      setTone(out, "live");
    }
    showResult(out);
    // A good config.json is on disk again.
    showConfigProblem("");
    await quiet(q.call("SettingsService.Get").then(fillForm));
    setHint("demos_dir");
    setHint("oodle_dll");
  } catch (err) {
    out.textContent = errText(err);
    setTone(out, "warn");
    showResult(out);
  } finally {
    btn.disabled = false;
  }
}

// The result line sits below the form: a form scrolled up (or a short window) would hide it.
function showResult(out) {
  if (typeof out.scrollIntoView === "function") out.scrollIntoView({ block: "nearest" });
}

// The dialog opens at what the field holds now, so a typed folder needs no second search.
async function pick(kind, field) {
  try {
    const path = await q.call("SettingsService.PickPath", kind, String($("f-" + field).value).trim());
    if (path) {
      $("f-" + field).value = String(path);
      setHint(field);
    }
  } catch (err) {
    setHint(field, errText(err), true);
  }
}

async function detectOodle() {
  try {
    const path = await q.call("SettingsService.DetectOodle");
    if (path) $("f-oodle_dll").value = String(path);
    setHint("oodle_dll");
  } catch (err) {
    setHint("oodle_dll", errText(err), true);
  }
}

// A config.json that could not be used at start: what went wrong and where the old file was
// kept, until a save writes a good one.
// The landing overlay covers the banner, so it carries the same words.
export function showConfigProblem(problem) {
  const text = problem ? "The settings file could not be read: " + String(problem) : "";
  for (const [el, box] of [
    ["config-text", "config-banner"],
    ["landing-problem", "landing-problem"],
  ]) {
    $(el).textContent = text;
    show($(box), text !== "");
  }
}

export default {
  name: "settings",
  init() {
    form.addEventListener("submit", save);
    $("browse-demos").addEventListener("click", () => pick("demos", "demos_dir"));
    $("browse-oodle").addEventListener("click", () => pick("oodle", "oodle_dll"));
    $("detect-oodle").addEventListener("click", detectOodle);
    // Only the desktop window has file dialogs; the browser shell could only refuse them.
    const dialogs = q.shell !== "browser";
    show($("browse-demos"), dialogs);
    show($("browse-oodle"), dialogs);
    // A new match may name a new owner; a file that could not be read names nobody.
    q.on("tracker:match", (m) => {
      if (!m || m.delivery !== "failed") refreshCandidates();
    });
    setHint("demos_dir");
  },
  load() {
    // The configuration as loaded at start goes to every view (this form, the landing overlay, …).
    quiet(q.call("SettingsService.Get").then(configLoaded));
    quiet(q.call("SettingsService.Defaults").then(applyDefaults));
    quiet(q.call("SettingsService.ConfigProblem").then(showConfigProblem));
    // A page loaded again after a pairing of this run still names the channel.
    quiet(
      q.call("SettingsService.PairedChannel").then((channel) => {
        if (channel) return q.call("SettingsService.Get").then((cfg) => showPairedChannel(channel, cfg));
      })
    );
    refreshCandidates();
  },
  config: fillForm,
};
