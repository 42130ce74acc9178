// Process and fixture helpers of the end-to-end run: a private home for the companion, the
// stand-in service and the browser shell started as child processes and stopped by their PIDs.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawn } = require("child_process");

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
});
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

// A private home: configuration, data, runtime folder, demos folder, and a URL handler that
// records what the companion asks the desktop to open instead of starting a browser.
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
  return env;
}

function writeConfig(dirs, cfg) {
  const dir = path.join(dirs.config, "qorv-companion");
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, "config.json"), JSON.stringify(cfg, null, 2), { mode: 0o600 });
}

function configPath(dirs) {
  return path.join(dirs.config, "qorv-companion/config.json");
}

// Puts a file into the watched folder the way a game does it: written elsewhere, then renamed.
function dropFile(dirs, name, bytes) {
  const tmp = path.join(dirs.root, ".drop-" + process.pid + "-" + Math.random().toString(16).slice(2));
  fs.writeFileSync(tmp, bytes);
  fs.renameSync(tmp, path.join(dirs.demos, name));
}

function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "qorv-e2e-"));
}

module.exports = { sleep, until, Child, makeHome, childEnv, writeConfig, configPath, dropFile, tempRoot };
