// Process and fixture helpers of the end-to-end run: a private home for the companion, the
// stand-in service and the browser shell started as child processes and stopped by their PIDs.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn, spawnSync } = require("child_process");

// The Windows build runs under Wine when QORV_E2E_WINE names a Wine runner (cmake/wine-run.sh,
// or wine64 itself). Each private home is then a Wine prefix of its own: the companion keeps its
// configuration in the prefix's %APPDATA% (Wine sets it from the prefix for every program it
// starts) and sees the host's folders through drive Z:.
const WINE = process.env.QORV_E2E_WINE || "";
const WINESERVER = ["/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", "/usr/bin/wineserver"].find((f) => fs.existsSync(f)) || "wineserver";
const prefixes = new Set();

function wineEnv(prefix) {
  return Object.assign({}, process.env, { WINEPREFIX: prefix, WINEDEBUG: process.env.WINEDEBUG || "-all" });
}

// Makes the prefix (the runner creates it on first use) and returns its user's profile folder.
function makePrefix(prefix) {
  prefixes.add(prefix);
  const r = spawnSync(WINE, ["cmd", "/c", "exit", "0"], { env: wineEnv(prefix), stdio: ["ignore", "ignore", "pipe"], encoding: "utf8" });
  if (r.status !== 0) throw new Error("making the Wine prefix " + prefix + " failed: " + (r.error ? r.error.message : r.stderr));
  const users = path.join(prefix, "drive_c/users");
  const user = fs.readdirSync(users).find((n) => n !== "Public");
  if (!user) throw new Error("the Wine prefix " + prefix + " has no user profile");
  return path.join(users, user);
}

// The companion's spelling of a path of this machine.
function companionPath(p) {
  return WINE ? "Z:" + p.replace(/\//g, "\\") : p;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls fn until it returns a truthy value; the last failure's text goes into the error.
async function until(what, fn, timeoutMs = 20000, everyMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      throw new Error("timed out waiting for " + what + (last ? " (" + last.message + ")" : ""));
    }
    await sleep(everyMs);
  }
}

// Children still running. Whatever ends the run — a failure, an exception, SIGTERM or SIGINT
// from whoever runs it — ends them too, by their PIDs.
const live = new Set();
process.on("exit", () => {
  for (const c of live) {
    try {
      process.kill(c.pid, "SIGKILL");
    } catch (err) {
      // gone already
    }
  }
  for (const prefix of prefixes) endPrefix(prefix);
});

// Ends the prefix's own Wine server, with whatever still runs in it.
function endPrefix(prefix) {
  if (prefixes.delete(prefix)) spawnSync(WINESERVER, ["-k"], { env: wineEnv(prefix), stdio: "ignore" });
}
for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(sig, () => process.exit(128 + os.constants.signals[sig]));

// A child process whose output is kept (and mirrored to a log file) and whose stdout lines can
// be waited for.
class Child {
  constructor(name, file, args, env, logDir) {
    this.name = name;
    this.out = "";
    this.err = "";
    this.exited = null;
    this.log = fs.createWriteStream(path.join(logDir, name + ".log"));
    this.proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.pid = this.proc.pid;
    live.add(this);
    this.proc.stdout.on("data", (d) => {
      this.out += d;
      this.log.write(d);
    });
    this.proc.stderr.on("data", (d) => {
      this.err += d;
      this.log.write(d);
    });
    this.exitPromise = new Promise((resolve) => {
      this.proc.on("error", (err) => {
        this.exited = { code: null, signal: null, error: err };
        resolve(this.exited);
      });
      this.proc.on("exit", (code, signal) => {
        live.delete(this);
        this.exited = { code, signal };
        resolve(this.exited);
      });
    });
  }

  // The first stdout line matching re (its match), or an error when the process ends first.
  async line(re, timeoutMs = 20000) {
    return until(
      this.name + " to print " + re,
      () => {
        for (const l of this.out.split("\n")) {
          const m = l.match(re);
          if (m) return m;
        }
        if (this.exited) {
          throw new Error(this.name + " exited (" + JSON.stringify(this.exited) + "): " + this.err.slice(-2000));
        }
        return null;
      },
      timeoutMs,
      50
    );
  }

  // SIGTERM to this PID only; SIGKILL when it does not end in time.
  async stop(timeoutMs = 10000) {
    if (this.exited) return this.exited;
    try {
      process.kill(this.pid, "SIGTERM");
    } catch (err) {
      // already gone
    }
    const timer = sleep(timeoutMs).then(() => null);
    const res = await Promise.race([this.exitPromise, timer]);
    if (res) return res;
    try {
      process.kill(this.pid, "SIGKILL");
    } catch (err) {
      // already gone
    }
    return this.exitPromise;
  }
}

// The companion (the Windows build through the Wine runner), as a Child.
function companion(name, exe, args, env, logDir) {
  return WINE ? new Child(name, WINE, [exe, ...args], env, logDir) : new Child(name, exe, args, env, logDir);
}

// A private home: configuration, data, runtime folder, demos folder, and a URL handler that
// records what the companion asks the desktop to open instead of starting a browser (under Wine
// the browser is started through the same handler). appConfig is the folder that holds the
// companion's configuration folder.
function makeHome(root) {
  const dirs = {
    root,
    home: path.join(root, "home"),
    config: path.join(root, "home/.config"),
    data: path.join(root, "home/.local/share"),
    runtime: path.join(root, "run"),
    demos: path.join(root, "demos"),
    bin: path.join(root, "bin"),
    devdata: path.join(root, "devserver"),
    release: path.join(root, "release"),
    logs: path.join(root, "logs"),
    opened: path.join(root, "opened-urls.txt"),
  };
  for (const d of [dirs.home, dirs.config, dirs.data, dirs.runtime, dirs.demos, dirs.bin, dirs.devdata, dirs.release, dirs.logs]) {
    fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  }
  fs.chmodSync(dirs.runtime, 0o700);
  dirs.appConfig = dirs.config;
  if (WINE) {
    dirs.prefix = path.join(root, "prefix");
    dirs.appConfig = path.join(makePrefix(dirs.prefix), "AppData/Roaming");
  }

  const opener = path.join(dirs.bin, "record-url");
  fs.writeFileSync(opener, '#!/bin/sh\nprintf "%s\\n" "$1" >> ' + JSON.stringify(dirs.opened) + "\n", { mode: 0o755 });
  fs.mkdirSync(path.join(dirs.data, "applications"), { recursive: true });
  fs.writeFileSync(
    path.join(dirs.data, "applications/e2e-record-url.desktop"),
    "[Desktop Entry]\nType=Application\nName=record url\nExec=" + opener + " %u\nTerminal=false\n" +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n"
  );
  fs.writeFileSync(
    path.join(dirs.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=e2e-record-url.desktop\nx-scheme-handler/https=e2e-record-url.desktop\n"
  );
  return dirs;
}

// The environment of the companion: the private home, no display and no session bus of the
// machine (so nothing reaches the user's desktop), a fixed time zone.
function childEnv(dirs) {
  const env = {};
  for (const k of ["PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  Object.assign(env, {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: path.join(dirs.home, ".cache"),
    XDG_RUNTIME_DIR: dirs.runtime,
    XDG_DATA_DIRS: dirs.data + ":/usr/share",
    TZ: "UTC",
  });
  if (dirs.prefix) Object.assign(env, { WINEPREFIX: dirs.prefix, WINEDEBUG: process.env.WINEDEBUG || "-all" });
  return env;
}

function writeConfig(dirs, cfg) {
  const dir = path.join(dirs.appConfig, "qorv-companion");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(cfg, null, 2), { mode: 0o600 });
}

function configPath(dirs) {
  return path.join(dirs.appConfig, "qorv-companion/config.json");
}

// Puts a file into the watched folder the way a game does it: written elsewhere, then renamed.
function dropFile(dirs, name, bytes) {
  const tmp = path.join(dirs.root, ".drop-" + process.pid + "-" + Math.random().toString(16).slice(2));
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, path.join(dirs.demos, name));
}

// Removes a private home's Wine prefix (some 700 MB) after ending what runs in it.
function removePrefix(dirs) {
  if (!dirs.prefix) return;
  endPrefix(dirs.prefix);
  fs.rmSync(dirs.prefix, { recursive: true, force: true });
}

// Removes a private home, after ending what runs in its Wine prefix.
function removeHome(dirs) {
  removePrefix(dirs);
  fs.rmSync(dirs.root, { recursive: true, force: true });
}

function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "qorv-e2e-"));
}

module.exports = { WINE, sleep, until, Child, companion, companionPath, makeHome, childEnv, writeConfig, configPath, dropFile, removePrefix, removeHome, tempRoot };
