// A throw-away bridge for looking at the page while working on it: serves src/frontend, answers
// POST /call from canned state and pushes events over /events. Not used by the tests, which
// drive the real browser shell.
//
//   node e2e/dev/mock.js [port]     then open the printed address
"use strict";

const http = require("http");
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");

const root = path.resolve(__dirname, "../../src/frontend");
const key = crypto.randomBytes(32).toString("hex");
const port = Number(process.argv[2] || 0);
const sockets = new Set();

const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const state = {
  cfg: {
    server_url: "",
    hook_token: "",
    oodle_dll: "",
    demos_dir: "",
    account_id: "",
    autostart: false,
    start_minimized: false,
    scribe_device_id: "alsa_input.usb-old-mic",
    stt_api_key: "",
  },
  status: {
    running: true,
    dir: "/home/player/FortniteDemos",
    push_enabled: false,
    last_beat: iso(now),
    pending: 2,
    rejected: 1,
    problem: "",
  },
  matches: [
    { replay_id: "r1", started_at: iso(now - 3600e3), mode: "battle_royale", placing: 1, lobby: 98, kills: 7, delivery: "pushed" },
    { replay_id: "r2", started_at: iso(now - 26 * 3600e3), mode: "blitz", placing: 12, lobby: 40, kills: 2, delivery: "spooled" },
    { replay_id: "r3", started_at: iso(now - 4 * 86400e3), mode: "", placing: 0, lobby: 0, kills: 0, delivery: "rejected" },
    { replay_id: "r4<b>x</b>", started_at: "", mode: "zero_build_<i>duo</i>", placing: 3, lobby: 100, kills: 4, delivery: "decoded" },
  ],
  log: Array.from({ length: 30 }, (_, i) => `16:0${i % 10}:00 INFO watching for finished replays dir=/home/player/FortniteDemos n=${i}`),
  polls: 0,
};

// A match with a route: a drop, a wander with two fights, and a death.
function matchDetail(id) {
  const route = [];
  for (let i = 0; i <= 300; i++) {
    const t = i / 300;
    route.push([-42000 + 52000 * t + 6000 * Math.sin(t * 9), 18000 - 30000 * t + 7000 * Math.cos(t * 7)]);
  }
  const at = (i) => ({ x: route[i][0], y: route[i][1], z: 0 });
  return {
    replay_id: id,
    started_at: iso(now - 3600e3),
    duration_ms: 1234000,
    mode: "battle_royale",
    placing: { position: 4, total_players: 98 },
    stats: { accuracy: 0.31, eliminations: 3, assists: 1, revives: 0, weapon_damage: 812, other_damage: 40, damage_taken: 522, damage_to_structures: 3100, materials_gathered: 640, materials_used: 410, total_traveled: 412000 },
    owner: "me",
    players: [{ account_id: "b1", name: "Night<Owl>" }],
    elims: [
      { t_ms: 311000, killer: "me", victim: "a1", knocked: true, victim_pos: at(120), role: "knock" },
      { t_ms: 313500, killer: "me", victim: "a1", victim_pos: at(121), role: "kill" },
      { t_ms: 640000, killer: "x9", victim: "y7", victim_pos: at(200) },
      { t_ms: 900000, killer: "me", victim: "b1", victim_pos: at(250), role: "kill" },
      { t_ms: 1234000, killer: "c3", victim: "me", victim_pos: at(300), role: "death" },
    ],
    route,
    landing: { x: route[8][0], y: route[8][1] },
    route_missing: "",
    warnings: [],
  };
}

const methods = {
  "TrackerService.Status": () => state.status,
  "TrackerService.LogTail": () => state.log,
  "TrackerService.Matches": () => state.matches,
  "TrackerService.FlushNow": () => ({ sent: 1, failed: 1 }),
  "TrackerService.Match": (id) => matchDetail(id),
  "ScribeService.Status": () => ({}),
  "ScribeService.Lines": () => null,
  "ScribeService.Devices": () => [
    { id: "alsa_input.pci", name: "Built-in Audio", default: true },
    { id: "alsa_input.usb", name: "USB <Headset>", default: false },
  ],
  "PubgService.Recent": () => ({
    channel: "night-owl",
    plugin_enabled: true,
    player_name: "Owl<b>42</b>",
    account_id: "",
    checked_at: iso(now - 180e3),
    last_error: "pubg api: 429 Too Many Requests",
    matches: [
      { started_at: iso(now - 1800e3), map: "Sanhok", match_type: "official", game_mode: "squad-fpp", place: 1, total: 64, kills: 6, dbnos: 3, damage: 655.5 },
      { started_at: iso(now - 27 * 3600e3), map: "<i>Erangel</i>", match_type: "airoyale", place: 17, total: 50, kills: 1 },
      { map: "", match_type: "arcade" },
    ],
  }),
  "SettingsService.Get": () => state.cfg,
  "SettingsService.Defaults": () => ({ server_url: "https://zozidovid.com", demos_dir: "/home/player/FortniteDemos", oodle_dll: "" }),
  "SettingsService.AccountCandidates": () => [{ id: "abc123", name: "Player<One>" }],
  "SettingsService.Platform": () => ({ os: "linux", dev_build: true, dev_mode: state.cfg.dev_mode || false }),
  "SettingsService.ToggleDevMode": () => (state.cfg.dev_mode = !state.cfg.dev_mode),
  "SettingsService.InstallState": () => ({ prompt: true, from: "/tmp/qorv-companion", to: "/home/player/.local/bin/qorv-companion" }),
  "SettingsService.InstallNow": () => {
    throw new Error("install: copy failed");
  },
  "SettingsService.DismissInstall": () => null,
  "SettingsService.Save": (c) => {
    if (c.hook_token && !/^[0-9a-f]{64}$/.test(c.hook_token)) throw new Error("hook_token: a tracker token is 64 lower-case hex characters");
    Object.assign(state.cfg, c);
    return c.demos_dir ? ["demos folder " + c.demos_dir + " does not exist"] : [];
  },
  "SettingsService.PickPath": (kind) => {
    throw new Error(`unknown picker "${kind}"`);
  },
  "SettingsService.DetectOodle": () => {
    throw new Error("oodle decoding is Windows-only");
  },
  "SettingsService.PairCurrent": () => null,
  "SettingsService.Extension": () => ({ version: "1.4.0", dir: "/home/player/.config/qorv-companion/extension", last_sync: iso(now - 600e3), last_error: "" }),
  "SettingsService.PairStart": () => {
    state.polls = 0;
    return "QX7-4KD";
  },
  "SettingsService.PairPoll": () => (++state.polls > 2 ? { status: "approved", channel: "night<owl>" } : { status: "pending", channel: "" }),
  "UpdateService.Version": () => ({ version: "0.0.0-dev", revision: "7e95d8d" }),
  "UpdateService.Check": () => {
    setTimeout(() => emit("update:available", { version: "1.2.0" }), 300);
    return null;
  },
  "UpdateService.Install": () => {
    throw new Error("update manifest is not signed; refusing to install");
  },
};

function emit(event, payload) {
  const data = Buffer.from(JSON.stringify({ event, payload }));
  let head;
  if (data.length < 126) head = Buffer.from([0x81, data.length]);
  else {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(data.length, 2);
  }
  for (const s of sockets) s.write(Buffer.concat([head, data]));
}

const types = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (req.method === "POST" && url.pathname === "/call") {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const { name, args } = JSON.parse(body);
      const short = name.replace(/^main\./, "");
      let out;
      try {
        if (!methods[short]) throw new Error("unknown method " + name);
        const r = methods[short](...args);
        out = { result: r === undefined ? null : r };
      } catch (e) {
        out = { error: e.message };
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(out));
    });
    return;
  }
  if (url.pathname === "/_mock/emit") {
    emit(url.searchParams.get("event"), JSON.parse(url.searchParams.get("payload")));
    res.end("ok");
    return;
  }
  const file = path.join(root, url.pathname === "/" ? "index.html" : url.pathname);
  if (!file.startsWith(root) || !fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
  res.end(fs.readFileSync(file));
});

server.on("upgrade", (req, socket) => {
  const accept = crypto.createHash("sha1").update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
  sockets.add(socket);
  socket.on("close", () => sockets.delete(socket));
  socket.on("error", () => sockets.delete(socket));
  socket.on("data", () => {});
});

let n = 0;
setInterval(() => {
  state.status.last_beat = iso(Date.now());
  emit("tracker:status", state.status);
  emit("log:line", `${new Date().toTimeString().slice(0, 8)} INFO heartbeat n=${++n}`);
}, 2000);

server.listen(port, "127.0.0.1", () => {
  console.log(`ui: http://127.0.0.1:${server.address().port}/?k=${key}`);
});
