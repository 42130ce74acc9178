// CAMERA: BLUR (each setup's displays with blur, reveal, calibrate and delete), SETUPS (the setup
// form) and OBS (what OBS needs, and the connection form). Nothing streams here: every camera call
// opens its own OBS connection, so the views refresh when the module is chosen and after every
// action; only calibration progress arrives as events.
import { $, q, dateLabel, errMessage, hhmm, list, parseTime, quiet, setPill, setTone, show } from "./ui.js";

const DELETE_ARM_MS = 4000;

let last = null; // the last camera status shown
let screens = []; // the displays last received
let running = ""; // the setup this page is calibrating (until the status says so itself)
const previews = new Map(); // mask file → data URL (a recalibration writes a new mask file)
const pendingPreviews = new Map(); // mask file → promise of its data URL
const armed = new Map(); // setup id → timer of an armed delete button

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(text, onClick, enabled = true) {
  const b = el("button", "btn btn-small", text);
  b.type = "button";
  b.disabled = !enabled;
  b.addEventListener("click", onClick);
  return b;
}

function progress(text, failed) {
  const line = $("cam-progress");
  line.textContent = text;
  setTone(line, failed ? "warn" : "");
}

// ---- status ---------------------------------------------------------------------------------

function facts(st) {
  const info = (st && st.info) || {};
  const connected = Boolean(st) && st.obs === "connected";
  return { info, connected, ready: connected && Boolean(info.blur_plugin) };
}

function filterOf(setup, screen) {
  const f = (setup.filters || {})[screen.screen_id];
  return f && typeof f === "object" ? f : { exists: false, enabled: false };
}

function render(st) {
  if (!st || typeof st !== "object") return;
  last = st;
  const { info, connected, ready } = facts(st);
  const calibrating = st.calibrating || running;

  setPill($("cam-obs-pill"), connected ? "CONNECTED" : "UNREACHABLE", connected ? "live" : "warn");
  $("cam-obs-line").textContent =
    connected && !st.problem
      ? "OBS " + (info.obs_version || "") + " · websocket " + (info.websocket_version || "")
      : st.problem || "";
  if (!connected) {
    setPill($("cam-plugin-pill"), "UNKNOWN", "");
    $("cam-plugin-line").textContent = "connect to OBS first";
  } else if (info.blur_plugin) {
    setPill($("cam-plugin-pill"), "INSTALLED", "live");
    $("cam-plugin-line").textContent = "Composite Blur is registered in OBS";
  } else {
    setPill($("cam-plugin-pill"), "MISSING", "warn");
    $("cam-plugin-line").textContent = "install Composite Blur and restart OBS — see the OBS tab";
  }

  // The OBS view's checklist: the same facts.
  setPill($("cam-ws-pill"), connected ? "OK" : "NOT REACHED", connected ? "live" : "warn");
  $("cam-ws-problem").textContent = connected ? "" : st.problem || "";
  if (!connected) setPill($("cam-plugin-check"), "UNKNOWN", "");
  else if (info.blur_plugin) setPill($("cam-plugin-check"), "OK", "live");
  else setPill($("cam-plugin-check"), "MISSING", "warn");

  const setups = list(st.setups);
  $("cam-setup-count").textContent = String(setups.length);
  show($("cam-empty"), setups.length === 0);
  const box = $("cam-setups");
  box.replaceChildren(...setups.map((s) => setupBlock(s, connected, ready, calibrating)));

  let blurred = false;
  for (const s of setups) {
    for (const sc of list(s.screens)) {
      const f = filterOf(s, sc);
      if (f.exists && f.enabled) blurred = true;
    }
  }
  $("dot-camera").classList.toggle("live", ready && blurred);

  renderSetupList(setups);
}

function setupBlock(setup, connected, ready, calibrating) {
  const block = el("div", "cam-setup");
  block.dataset.setup = setup.id;
  const head = el("div", "cam-setup-head");
  head.append(el("span", "cam-setup-name", String(setup.name || "").toUpperCase()));
  const source = el("span", "cam-setup-source", setup.source || "");
  if (setup.source_problem) {
    source.append(" · ");
    source.append(el("span", "tone-warn", setup.source_problem));
  }
  head.append(source);
  const actions = el("div", "cam-setup-actions");
  actions.append(
    button("blur all", () => setEnabled(setup, "", true), ready),
    button("reveal all", () => setEnabled(setup, "", false), ready),
    button(calibrating === setup.id ? "calibrating…" : "calibrate", () => calibrate(setup), ready && !calibrating),
    deleteButton(setup)
  );
  head.append(actions);
  block.append(head);

  const table = el("table", "table cam-table");
  const thead = el("thead");
  const hr = el("tr");
  for (const h of ["DISPLAY", "STATE", "", "CALIBRATED", "MASK"]) hr.append(el("th", "", h));
  thead.append(hr);
  const body = el("tbody");
  for (const sc of list(setup.screens)) body.append(screenRow(setup, sc, connected, ready));
  table.append(thead, body);
  block.append(table);
  return block;
}

function screenRow(setup, sc, connected, ready) {
  const tr = el("tr");
  tr.dataset.screen = sc.screen_id;
  tr.append(el("td", "", sc.name || sc.screen_id));

  const f = filterOf(setup, sc);
  const state = el("td", "cam-state");
  if (sc.mask_file && !f.exists && connected) {
    state.textContent = "FILTER GONE";
    setTone(state, "warn");
  } else if (f.exists && f.enabled) {
    state.textContent = "BLURRED";
    setTone(state, "live");
  } else if (f.exists) {
    state.textContent = "REVEALED";
  } else {
    state.textContent = "NOT CALIBRATED";
    setTone(state, "muted");
  }
  tr.append(state);

  const toggle = el("td");
  if (f.exists) {
    toggle.append(
      f.enabled
        ? button("reveal", () => setEnabled(setup, sc.screen_id, false), ready)
        : button("blur", () => setEnabled(setup, sc.screen_id, true), ready)
    );
  }
  tr.append(toggle);

  const at = parseTime(sc.calibrated_at);
  tr.append(
    el(
      "td",
      "",
      at ? dateLabel(at) + " " + hhmm(at) + " · " + Math.round((Number(sc.coverage) || 0) * 100) + "% of frame" : "—"
    )
  );

  const mask = el("td");
  if (sc.mask_file) mask.append(thumbnail(setup, sc));
  tr.append(mask);
  return tr;
}

// The mask over its frame, from the cache or fetched once per mask file.
function thumbnail(setup, sc) {
  const img = el("img", "cam-thumb");
  img.alt = "mask of " + (sc.name || sc.screen_id);
  const key = sc.mask_file;
  if (previews.has(key)) {
    img.src = previews.get(key);
    return img;
  }
  let pending = pendingPreviews.get(key);
  if (!pending) {
    pending = q.call("CameraService.Preview", setup.id, sc.screen_id).then((url) => {
      previews.set(key, url);
      return url;
    });
    pending.catch(() => undefined).finally(() => pendingPreviews.delete(key));
    pendingPreviews.set(key, pending);
  }
  pending.then(
    (url) => (img.src = url),
    (err) => {
      img.replaceWith(el("span", "hint", errMessage(err)));
    }
  );
  return img;
}

function deleteButton(setup) {
  const b = button(armed.has(setup.id) ? "delete — sure?" : "delete", () => remove(setup, b));
  b.classList.add("cam-delete");
  return b;
}

async function refresh() {
  try {
    render(await q.call("CameraService.Status"));
  } catch (err) {
    progress(errMessage(err), true);
  }
}

async function setEnabled(setup, screenID, on) {
  try {
    await q.call("CameraService.SetEnabled", setup.id, screenID, on);
    progress("", false);
  } catch (err) {
    progress(errMessage(err), true);
  }
  await refresh();
}

async function calibrate(setup) {
  progress("calibrating " + setup.name + " — the displays go black, then flash one at a time…", false);
  running = setup.id;
  if (last) render(last);
  try {
    await q.call("CameraService.Calibrate", setup.id);
  } catch (err) {
    progress(errMessage(err), true);
  } finally {
    running = "";
  }
  await refresh();
}

async function remove(setup, btn) {
  if (!armed.has(setup.id)) {
    btn.textContent = "delete — sure?";
    armed.set(
      setup.id,
      setTimeout(() => {
        armed.delete(setup.id);
        const b = document.querySelector('.cam-setup[data-setup="' + CSS.escape(setup.id) + '"] .cam-delete');
        if (b) b.textContent = "delete";
      }, DELETE_ARM_MS)
    );
    return;
  }
  clearTimeout(armed.get(setup.id));
  armed.delete(setup.id);
  try {
    await q.call("CameraService.DeleteSetup", setup.id);
    progress("deleted " + setup.name + " — its filters are gone from OBS", false);
  } catch (err) {
    progress(errMessage(err), true);
  }
  await refresh();
}

// ---- SETUPS ---------------------------------------------------------------------------------

function renderSetupList(setups) {
  const box = $("cam-setup-list");
  box.replaceChildren(
    ...setups.map((s) => {
      const row = el("div", "cam-list-row");
      row.append(el("span", "cam-list-name", s.name || ""));
      const names = list(s.screens).map((sc) => sc.name || sc.screen_id);
      row.append(el("span", "cam-list-what", (s.source || "") + " · " + names.join(", ")));
      row.append(button("edit", () => edit(s)));
      return row;
    })
  );
}

function tickedIDs() {
  return [...$("cam-screens").querySelectorAll("input:checked")].map((i) => i.value);
}

function renderScreens(ticked, extra = []) {
  const box = $("cam-screens");
  const rows = screens.map((d) => {
    const label = el("label", "check");
    const box = el("input");
    box.type = "checkbox";
    box.value = d.id;
    box.checked = ticked.includes(d.id);
    label.append(box, " ", el("span", "", d.name + " " + d.width + "×" + d.height + (d.primary ? " · primary" : "")));
    return label;
  });
  // Displays of an edited setup that are not connected now stay tickable.
  for (const id of extra) {
    if (screens.some((d) => d.id === id)) continue;
    const label = el("label", "check");
    const box = el("input");
    box.type = "checkbox";
    box.value = id;
    box.checked = true;
    label.append(box, " ", el("span", "", id + " (not connected)"));
    rows.push(label);
  }
  box.replaceChildren(...rows);
}

function renderInputs(inputs, keep) {
  const sel = $("cam-setup-source");
  const opts = [el("option", "", "— pick the camera —")];
  opts[0].value = "";
  for (const inp of inputs) {
    const o = el("option", "", inp.name + (inp.camera ? "" : "  (" + inp.kind + ")"));
    o.value = inp.name;
    opts.push(o);
  }
  sel.replaceChildren(...opts);
  selectSource(keep);
}

function selectSource(name) {
  const sel = $("cam-setup-source");
  if (name && ![...sel.options].some((o) => o.value === name)) {
    const o = el("option", "", name + " (not in OBS right now)");
    o.value = name;
    sel.append(o);
  }
  sel.value = name || "";
}

async function reloadPickers() {
  const ticked = tickedIDs();
  const keep = $("cam-setup-source").value;
  try {
    screens = list(await q.call("CameraService.Screens"));
  } catch (err) {
    screens = [];
  }
  renderScreens(ticked, ticked);
  try {
    renderInputs(list(await q.call("CameraService.Inputs")), keep);
    $("cam-source-hint").textContent = "the OBS input that carries this camera — cameras listed first";
    setTone($("cam-source-hint"), "");
  } catch (err) {
    $("cam-source-hint").textContent = errMessage(err);
    setTone($("cam-source-hint"), "warn");
    selectSource(keep);
  }
}

function edit(setup) {
  $("cam-setup-id").value = setup.id;
  $("cam-setup-name").value = setup.name || "";
  selectSource(setup.source || "");
  const ids = list(setup.screens).map((sc) => sc.screen_id);
  renderScreens(ids, ids);
  $("cam-setup-submit").textContent = "Save setup";
  show($("cam-setup-cancel"), true);
  $("cam-setup-result").textContent = "";
}

function resetForm() {
  $("cam-setup-id").value = "";
  $("cam-setup-name").value = "";
  $("cam-setup-source").value = "";
  renderScreens([]);
  $("cam-setup-submit").textContent = "Add setup";
  show($("cam-setup-cancel"), false);
}

async function submitSetup(ev) {
  ev.preventDefault();
  const out = $("cam-setup-result");
  const chosen = tickedIDs().map((id) => {
    const d = screens.find((s) => s.id === id);
    return { screen_id: id, name: d ? d.name : id };
  });
  try {
    const saved = await q.call("CameraService.SaveSetup", {
      id: $("cam-setup-id").value,
      name: $("cam-setup-name").value,
      source: $("cam-setup-source").value,
      screens: chosen,
    });
    resetForm();
    out.textContent = "saved " + ((saved && saved.name) || "") + " — calibrate it in the BLUR tab";
    setTone(out, "live");
    await refresh();
  } catch (err) {
    out.textContent = errMessage(err);
    setTone(out, "warn");
  }
}

// ---- OBS ------------------------------------------------------------------------------------

function fillOBS(cfg) {
  if (!cfg || typeof cfg !== "object") return;
  $("cam-obs-host").value = cfg.obs_host || "";
  $("cam-obs-port").value = cfg.obs_port ? String(cfg.obs_port) : "";
  $("cam-obs-password").value = cfg.obs_password || "";
}

async function submitOBS(ev) {
  ev.preventDefault();
  const out = $("cam-obs-result");
  out.textContent = "connecting…";
  setTone(out, "");
  const portText = $("cam-obs-port").value.trim();
  const port = /^\d+$/.test(portText) ? Number(portText) : 0;
  try {
    const st = await q.call("CameraService.SaveOBS", $("cam-obs-host").value.trim(), port, $("cam-obs-password").value);
    render(st);
    // The pickers came from the OBS of the old settings: every view shows the new one.
    reloadPickers();
    if (st && st.obs === "connected") {
      out.textContent = "saved — OBS " + ((st.info && st.info.obs_version) || "") + " answered";
      setTone(out, "live");
    } else {
      out.textContent = "saved — " + ((st && st.problem) || "");
      setTone(out, "warn");
    }
  } catch (err) {
    out.textContent = errMessage(err);
    setTone(out, "warn");
  }
}

export default {
  name: "camera",
  init() {
    q.on("camera:progress", (p) => {
      if (!p || typeof p !== "object") return;
      progress(p.text || "", Boolean(p.error));
    });
    const module = document.querySelector('.module[data-module="camera"]');
    module.addEventListener("click", () => {
      refresh();
      reloadPickers();
    });
    $("cam-setup-form").addEventListener("submit", submitSetup);
    $("cam-setup-cancel").addEventListener("click", () => {
      resetForm();
      $("cam-setup-result").textContent = "";
    });
    $("cam-obs-form").addEventListener("submit", submitOBS);
    $("cam-plugin-page").addEventListener("click", () => quiet(q.call("CameraService.OpenPluginPage")));
  },
  load() {
    quiet(q.call("SettingsService.Get").then(fillOBS));
  },
};
