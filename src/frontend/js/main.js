// The companion's page: navigation, the tracker status and live log, the match table, the
// settings form, pairing, platform gating, developer mode and the update and install banners.
// Everything goes through window.qorv (js/runtime.js). Text that comes from the companion or the
// server reaches the page either as textContent or through esc().
(function () {
  "use strict";

  const q = window.qorv;
  const $ = (id) => document.getElementById(id);

  const LOG_MAX = 500;
  const FOLLOW_SLACK = 4; // px from the end that still counts as "at the end"
  const BEAT_FRESH_MS = 15000;
  const PAIR_POLL_MS = 3000;
  const DEV_CLICKS = 10;
  const DEV_CLICK_GAP_MS = 1600;

  // ---- state --------------------------------------------------------------------------------
  let matches = []; // matchSummary, this page's copy
  let lastTracker = null;
  // Until the companion tells otherwise: a Windows release build without developer mode.
  const platform = { os: "windows", dev_build: false, dev_mode: false };
  let defaults = { server_url: "", demos_dir: "", oodle_dll: "" };
  let devices = [];
  let storedDevice = "";
  let pairing = null; // { timer, settled }
  let landingShown = false;
  let devClicks = 0;
  let devTimer = null;

  // ---- helpers ------------------------------------------------------------------------------

  // HTML escaping for text that goes into markup: the five significant characters as numeric
  // character references.
  function esc(value) {
    return String(value === undefined || value === null ? "" : value).replace(
      /[&<>"']/g,
      (c) => "&#" + c.charCodeAt(0) + ";"
    );
  }

  // The full text form of a failed call ("Error: …").
  function errText(err) {
    return String(err);
  }

  function errMessage(err) {
    return err && err.message ? err.message : String(err);
  }

  function show(el, visible) {
    el.hidden = !visible;
  }

  function setTone(el, tone) {
    el.classList.remove("tone-live", "tone-warn", "tone-amber", "tone-muted");
    if (tone) el.classList.add("tone-" + tone);
  }

  function setPill(el, text, kind) {
    el.textContent = text;
    el.classList.remove("pill-live", "pill-warn");
    if (kind === "live" || kind === "warn") el.classList.add("pill-" + kind);
  }

  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function pad2(n) {
    return String(n).padStart(2, "0");
  }

  // RFC 3339 text to a Date; the zero time (year 1) and unreadable text count as no time.
  function parseTime(text) {
    if (!text || typeof text !== "string") return null;
    const d = new Date(text);
    if (isNaN(d.getTime()) || d.getFullYear() <= 1) return null;
    return d;
  }

  function hhmm(d) {
    return d ? pad2(d.getHours()) + ":" + pad2(d.getMinutes()) : "—";
  }

  function dayNumber(d) {
    return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
  }

  function dateLabel(d) {
    if (!d) return "undated";
    const diff = dayNumber(new Date()) - dayNumber(d);
    if (diff === 0) return "today";
    if (diff === 1) return "yesterday";
    return d.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
  }

  function modeLabel(mode) {
    if (!mode) return "?";
    return String(mode)
      .split("_")
      .map((part) => (part ? part.charAt(0).toUpperCase() + part.slice(1) : part))
      .join(" ");
  }

  // Calls made while the page loads: a failure leaves the default texts.
  function quiet(promise) {
    return promise.catch(() => undefined);
  }

  // ---- navigation ---------------------------------------------------------------------------

  const MODULE_TABS = {
    fortnite: ["status", "matches"],
    voice: ["voice"],
    pubg: [],
    camera: ["camera", "camera-setups", "camera-obs"],
    settings: [],
  };

  function showView(view) {
    for (const section of document.querySelectorAll(".view")) {
      show(section, section.dataset.view === view);
    }
    for (const tab of document.querySelectorAll(".tab")) {
      tab.classList.toggle("active", tab.dataset.view === view);
    }
    if (view === "status") scrollLogToEndIfFollowing(true);
  }

  function chooseModule(name) {
    for (const btn of document.querySelectorAll(".module")) {
      btn.classList.toggle("active", btn.dataset.module === name);
    }
    const tabs = MODULE_TABS[name] || [];
    const bar = $("tabs");
    show(bar, tabs.length > 0);
    for (const tab of bar.querySelectorAll(".tab")) {
      show(tab, tab.dataset.module === name);
    }
    showView(tabs.length > 0 ? tabs[0] : name);
  }

  for (const btn of document.querySelectorAll(".module")) {
    btn.addEventListener("click", () => chooseModule(btn.dataset.module));
  }
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
  }

  // ---- tracker status -----------------------------------------------------------------------

  function renderTracker(st) {
    if (!st || typeof st !== "object") return;
    lastTracker = st;
    const pill = $("tracker-pill");
    const line = $("tracker-line");
    if (st.problem) {
      setPill(pill, "STOPPED", "warn");
      line.textContent = st.problem;
    } else if (st.running) {
      const beat = parseTime(st.last_beat);
      const fresh = beat !== null && Date.now() - beat.getTime() < BEAT_FRESH_MS;
      if (fresh) setPill(pill, "WATCHING", "live");
      else setPill(pill, "STARTING…", "");
      line.textContent = st.dir || "";
    } else {
      setPill(pill, "STOPPED", "");
      line.textContent = st.dir || "";
    }
    $("dot-fortnite").classList.toggle("live", Boolean(st.running) && !st.problem);

    if (st.push_enabled) {
      setPill($("delivery-pill"), "ARMED", "live");
      $("delivery-line").textContent = "matches deliver to your dashboard as games end";
    } else {
      setPill($("delivery-pill"), "OFF", "");
      $("delivery-line").textContent = "set the server URL and tracker credential in Settings";
    }

    const pending = Number(st.pending) || 0;
    const rejected = Number(st.rejected) || 0;
    let outbox = pending + " waiting";
    if (rejected > 0) outbox += " · " + rejected + " rejected";
    $("outbox-value").textContent = outbox;
  }

  // A heartbeat that stops coming must not leave "WATCHING" up: judge the last status again.
  setInterval(() => {
    if (lastTracker) renderTracker(lastTracker);
  }, 5000);

  $("flush").addEventListener("click", async () => {
    const btn = $("flush");
    const out = $("flush-result");
    btn.disabled = true;
    setTone(out, "");
    out.textContent = "";
    try {
      const r = (await q.call("TrackerService.FlushNow")) || {};
      const sent = Number(r.sent) || 0;
      const failed = Number(r.failed) || 0;
      let text = "sent " + sent;
      if (failed > 0) text += ", " + failed + " still waiting";
      out.textContent = text;
      setTone(out, failed > 0 ? "amber" : "live");
    } catch (err) {
      out.textContent = errText(err);
      setTone(out, "warn");
    } finally {
      btn.disabled = false;
    }
  });

  // ---- live log -----------------------------------------------------------------------------

  const logEl = $("log");

  // One text node per line ("line\n"), so that appending and trimming leave the other lines —
  // and a selection the user is making in them — alone.
  function logAtEnd() {
    return logEl.scrollHeight - logEl.scrollTop - logEl.clientHeight <= FOLLOW_SLACK;
  }

  function scrollLogToEndIfFollowing(force) {
    if (force === true && logEl.dataset.follow !== "0") logEl.scrollTop = logEl.scrollHeight;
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

  logEl.addEventListener("scroll", () => {
    logEl.dataset.follow = logAtEnd() ? "1" : "0";
  });

  // ---- matches ------------------------------------------------------------------------------

  const DELIVERY_TONE = { pushed: "live", spooled: "amber", rejected: "warn" };

  function renderMatches() {
    const rows = matches.slice().sort((a, b) => {
      const x = a && a.started_at && parseTime(a.started_at) ? String(a.started_at) : "";
      const y = b && b.started_at && parseTime(b.started_at) ? String(b.started_at) : "";
      if (x === y) return 0;
      if (!x) return 1;
      if (!y) return -1;
      return x < y ? 1 : -1;
    });
    const html = [];
    let lastLabel = null;
    for (const m of rows) {
      const started = parseTime(m.started_at);
      const label = dateLabel(started);
      if (label !== lastLabel) {
        html.push('<tr class="date-row"><td colspan="5">' + esc(label) + "</td></tr>");
        lastLabel = label;
      }
      const placing = Number(m.placing) || 0;
      const place = placing > 0 ? "#" + placing + " / " + (Number(m.lobby) || 0) : "—";
      const state = String(m.delivery || "");
      const tone = DELIVERY_TONE[state] || "muted";
      html.push(
        '<tr class="match-row' +
          (placing === 1 ? " win" : "") +
          '" data-replay="' +
          esc(m.replay_id) +
          '">' +
          "<td>" +
          esc(hhmm(started)) +
          "</td><td>" +
          esc(modeLabel(m.mode)) +
          "</td><td>" +
          esc(place) +
          "</td><td>" +
          esc(Number(m.kills) || 0) +
          '</td><td class="delivery tone-' +
          tone +
          '">' +
          esc(state.toUpperCase()) +
          "</td></tr>"
      );
    }
    $("matches-body").innerHTML = html.join("");
    show($("matches-empty"), rows.length === 0);
  }

  function addMatch(summary) {
    if (!summary || typeof summary !== "object") return;
    matches.unshift(summary);
    renderMatches();
  }

  function setDelivery(change) {
    if (!change || typeof change !== "object") return;
    const m = matches.find((x) => x.replay_id === change.replay_id);
    if (!m) return;
    m.delivery = change.state;
    renderMatches();
  }

  function loadMatches(answer) {
    // Matches announced by events before this answer came stay listed.
    const loaded = list(answer).filter((m) => m && typeof m === "object");
    const ids = new Set(loaded.map((m) => m.replay_id));
    const early = matches.filter((m) => !ids.has(m.replay_id));
    matches = early.concat(loaded);
    renderMatches();
  }

  // ---- settings form ------------------------------------------------------------------------

  const form = $("settings-form");
  const deviceSelect = $("f-scribe_device_id");
  const SAVED_MIC = "saved";

  function fillForm(cfg) {
    if (!cfg || typeof cfg !== "object") return;
    for (const el of form.elements) {
      if (!el.name) continue;
      const v = cfg[el.name];
      if (el.type === "checkbox") el.checked = Boolean(v);
      else if (el.name === "scribe_device_id") storedDevice = v === undefined || v === null ? "" : String(v);
      else el.value = v === undefined || v === null ? "" : String(v);
    }
    selectDevice();
  }

  function readForm() {
    const rec = {};
    for (const el of form.elements) {
      if (!el.name) continue;
      rec[el.name] = el.type === "checkbox" ? el.checked : String(el.value).trim();
    }
    return rec;
  }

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

  const HINTS = {
    demos_dir: () => "empty = " + (defaults.demos_dir || ""),
    oodle_dll: () => "without it matches still deliver, just without the route",
  };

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

  form.addEventListener("submit", async (ev) => {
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
      await quiet(q.call("SettingsService.Get").then(fillForm));
      setHint("demos_dir");
      setHint("oodle_dll");
    } catch (err) {
      out.textContent = errText(err);
      setTone(out, "warn");
    } finally {
      btn.disabled = false;
    }
  });

  async function pick(kind, field) {
    try {
      const path = await q.call("SettingsService.PickPath", kind);
      if (path) {
        $("f-" + field).value = String(path);
        setHint(field);
      }
    } catch (err) {
      setHint(field, errText(err), true);
    }
  }

  $("browse-demos").addEventListener("click", () => pick("demos", "demos_dir"));
  $("browse-oodle").addEventListener("click", () => pick("oodle", "oodle_dll"));
  $("detect-oodle").addEventListener("click", async () => {
    try {
      const path = await q.call("SettingsService.DetectOodle");
      if (path) $("f-oodle_dll").value = String(path);
      setHint("oodle_dll");
    } catch (err) {
      setHint("oodle_dll", errText(err), true);
    }
  });

  // ---- platform gating and developer mode ---------------------------------------------------

  function updatesLive() {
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

  $("brand").addEventListener("click", () => {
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
  });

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

  // ---- updates ------------------------------------------------------------------------------

  const updateBanner = $("update-banner");
  const updateText = $("update-text");
  const updateBtn = $("update-install");
  const updateState = $("update-state");

  function versionOf(release) {
    if (release && typeof release === "object") return String(release.version || "");
    return release === undefined || release === null ? "" : String(release);
  }

  q.on("update:available", (release) => {
    if (!updatesLive()) return;
    const v = versionOf(release);
    updateText.textContent = "Update available: v" + v;
    setTone(updateText, "");
    updateBtn.disabled = false;
    show(updateBanner, true);
    updateState.textContent = "v" + v + " available";
    setTone(updateState, "live");
  });

  q.on("update:none", () => {
    updateState.textContent = "up to date";
    setTone(updateState, "");
  });

  q.on("update:error", (e) => {
    const message = e && typeof e === "object" ? String(e.message || "") : String(e || "");
    updateState.textContent = "update error: " + message;
    setTone(updateState, "warn");
    if (!updateBanner.hidden) {
      updateText.textContent = "Update failed: " + message;
      setTone(updateText, "warn");
      updateBtn.disabled = false;
    }
  });

  q.on("update:progress", (p) => {
    if (!p || typeof p !== "object") return;
    const total = Number(p.total) || 0;
    if (total > 0) {
      const pct = Math.round(((Number(p.written) || 0) / total) * 100);
      updateText.textContent = "Downloading… " + pct + "%";
      setTone(updateText, "");
    }
  });

  updateBtn.addEventListener("click", async () => {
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
  });

  $("update-check").addEventListener("click", async () => {
    updateState.textContent = "checking…";
    setTone(updateState, "");
    try {
      await q.call("UpdateService.Check");
    } catch (err) {
      updateState.textContent = errText(err);
      setTone(updateState, "warn");
    }
  });

  // ---- install banner -----------------------------------------------------------------------

  function renderInstall(s) {
    if (s && typeof s === "object" && s.prompt) {
      $("install-text").textContent = "Running portable — install to " + String(s.to || "") + "?";
      $("install-now").disabled = false;
      show($("install-banner"), true);
    } else {
      show($("install-banner"), false);
    }
  }

  function refreshInstall() {
    return quiet(q.call("SettingsService.InstallState").then(renderInstall));
  }

  $("install-now").addEventListener("click", async () => {
    const btn = $("install-now");
    btn.disabled = true;
    $("install-text").textContent = "Installing — restarting from the new home…";
    try {
      await q.call("SettingsService.InstallNow");
    } catch (err) {
      $("install-text").textContent = "Install failed: " + errMessage(err);
      btn.disabled = false;
    }
  });

  $("install-dismiss").addEventListener("click", () => {
    quiet(q.call("SettingsService.DismissInstall"));
    show($("install-banner"), false);
  });

  // ---- landing and pairing ------------------------------------------------------------------

  const pairStatus = $("pair-status");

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

  $("pair-start").addEventListener("click", async () => {
    setPairStatus("Opening your browser — approve the pairing in the dashboard…");
    let code;
    try {
      code = await q.call("SettingsService.PairStart");
    } catch (err) {
      setPairStatus(errText(err), "warn");
      return;
    }
    setPairStatus("Code " + String(code) + " — the approval page shows this same code. Approve it there.");

    // Each attempt has its own settled flag, so an answer to an earlier attempt's poll that
    // arrives late cannot end this one.
    stopPairing();
    const attempt = { timer: null, settled: false };
    attempt.timer = setInterval(() => poll(attempt), PAIR_POLL_MS);
    pairing = attempt;
  });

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

  $("pair-manual").addEventListener("click", () => {
    stopPairing();
    show($("landing"), false);
    chooseModule("settings");
  });

  function landingFromConfig(cfg) {
    if (landingShown || !cfg || typeof cfg !== "object") return;
    if (!cfg.hook_token) {
      landingShown = true;
      show($("landing"), true);
    }
  }

  // ---- version footer -----------------------------------------------------------------------

  function renderVersion(v) {
    if (!v || typeof v !== "object") return;
    $("version").textContent = "v" + String(v.version || "");
    $("revision").textContent = String(v.revision || "");
  }

  // ---- events -------------------------------------------------------------------------------

  q.on("tracker:status", renderTracker);
  q.on("log:line", appendLog);
  q.on("tracker:match", (m) => {
    addMatch(m);
    refreshCandidates();
  });
  q.on("tracker:delivery", setDelivery);

  // ---- load ---------------------------------------------------------------------------------

  chooseModule("fortnite");
  applyPlatform();
  renderMatches();
  setHint("demos_dir");

  quiet(q.call("TrackerService.Status").then(renderTracker));
  quiet(q.call("TrackerService.LogTail").then(loadLog));
  quiet(q.call("TrackerService.Matches").then(loadMatches));
  // Voice, PUBG and camera views come with their own modules; their calls keep their place.
  quiet(q.call("ScribeService.Status"));
  quiet(q.call("ScribeService.Lines"));
  quiet(
    q.call("ScribeService.Devices").then((answer) => {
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
    })
  );
  quiet(q.call("PubgService.Recent"));
  quiet(q.call("SettingsService.Get")); // camera OBS form
  quiet(
    q.call("SettingsService.Get").then((cfg) => {
      fillForm(cfg);
      landingFromConfig(cfg);
    })
  );
  quiet(q.call("SettingsService.Defaults").then(applyDefaults));
  refreshCandidates();
  quiet(q.call("SettingsService.Platform").then(applyPlatformAnswer));
  refreshInstall();
  quiet(q.call("UpdateService.Version").then(renderVersion));
})();
