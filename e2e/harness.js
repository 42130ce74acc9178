// What every scenario shares: the run's state (the page, the private home, the stand-in's
// address, the companion child) and the helpers that drive the page. run.js fills the state in
// before the first scenario runs; scenarios read it as h.page, h.dirs, … when they run.
"use strict";

const path = require("path");
const lib = require("./lib");
const { until } = lib;

const h = {
  page: null, // the companion's page
  ctx: null, // browser context
  dirs: null, // the private home (lib.makeHome)
  devURL: "", // the stand-in service
  companion: null, // the companion child (lib.Child)
  platform: null, // what SettingsService.Platform answered: { os, dev_build, dev_mode }
  exe: "", // the copy of the companion that runs
  shotDir: "",
  REPLAY: "",
  // The microphone stored in the starting configuration; it is never connected here.
  UNPLUGGED_MIC: "alsa_input.usb-e2e-unplugged",
  scenarios: [],
};

// Adds a scenario; they run in the order their files are listed in run.js, and within a file in
// the order written. s: { requests, calls } seen by the page so far.
function scenario(name, fn) {
  h.scenarios.push({ name, fn });
}

function fail(msg) {
  throw new Error(msg);
}

function expectEq(actual, expected, what) {
  if (actual !== expected) fail(what + ": expected " + JSON.stringify(expected) + ", got " + JSON.stringify(actual));
}

// A picture of the page into the screenshot folder. Chromium now and then refuses a capture
// ("Unable to capture screenshot", most often the first after the browser started) and takes the
// same picture when asked again; any other failure fails at once.
async function capture(page, name, options = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await page.screenshot({ ...options, path: path.join(h.shotDir, name + ".png") });
    } catch (err) {
      if (attempt >= 5 || !/Unable to capture screenshot/.test(err.message)) throw err;
      await lib.sleep(200);
    }
  }
}

async function shot(name) {
  await capture(h.page, name);
}

// The main pane scrolls on its own; a tall window shows a long view whole.
async function tallShot(name) {
  const size = h.page.viewportSize();
  await h.page.setViewportSize({ width: size.width, height: 1180 });
  await h.page.evaluate(() => (document.querySelector(".scroll").scrollTop = 0));
  await shot(name);
  await h.page.setViewportSize(size);
}

// The text of an element, and waiting for it to read something, on any page (scenarios with a
// second companion have a page of their own); text and waitText use the main page.
async function textOn(page, sel) {
  return (await page.textContent(sel)) || "";
}

async function waitTextOn(page, sel, want, timeoutMs = 20000) {
  return until(
    sel + " to read " + JSON.stringify(String(want)),
    async () => {
      const t = await textOn(page, sel);
      if (want instanceof RegExp ? want.test(t) : t === want) return t;
      throw new Error("it reads " + JSON.stringify(t));
    },
    timeoutMs
  );
}

async function text(sel) {
  return textOn(h.page, sel);
}

async function waitText(sel, want, timeoutMs = 20000) {
  return waitTextOn(h.page, sel, want, timeoutMs);
}

async function dev(method, p, body) {
  const res = await fetch(h.devURL + p, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const t = await res.text();
  if (!res.ok) fail(method + " " + p + " answered " + res.status + ": " + t);
  return t ? JSON.parse(t) : null;
}

// A bridge call from inside the page, as the page itself makes them.
async function call(name, ...args) {
  return h.page.evaluate(([n, a]) => window.qorv.call(n, ...a), [name, args]);
}

async function chooseModule(name) {
  await h.page.click('.module[data-module="' + name + '"]');
}

async function chooseTab(view) {
  await h.page.click('.tab[data-view="' + view + '"]');
}

// The match row whose replay id is exactly id, as cell texts (without the warnings marker, whose
// title is `marker`, null when there is none); null when not listed.
async function matchRow(id) {
  return h.page.evaluate((rid) => {
    for (const tr of document.querySelectorAll("#matches-body tr.match-row")) {
      if (tr.dataset.replay === rid) {
        const mark = tr.querySelector(".warn-mark");
        return {
          cells: [...tr.children].map((td) => {
            const copy = td.cloneNode(true);
            for (const m of copy.querySelectorAll(".warn-mark")) m.remove();
            return copy.textContent.trim();
          }),
          marker: mark ? mark.title : null,
          win: tr.classList.contains("win"),
          deliveryClass: tr.children[4].className,
          modeClass: tr.children[1].className,
        };
      }
    }
    return null;
  }, id);
}

async function saveSettings(fields) {
  await chooseModule("settings");
  for (const [name, value] of Object.entries(fields)) await h.page.fill('[name="' + name + '"]', value);
  await h.page.evaluate(() => (document.getElementById("settings-result").textContent = ""));
  await h.page.click("#settings-save");
  return until("the settings result line", async () => {
    const t = await text("#settings-result");
    if (!t) return null;
    return { text: t, tone: await h.page.getAttribute("#settings-result", "class") };
  });
}

// A path as the companion quotes it in its messages: quotes escaped, and backslashes too except
// on Windows, where they are the separator.
function quotedPath(s) {
  return lib.WINE ? '"' + s.replace(/"/g, '\\"') + '"' : JSON.stringify(s);
}

function utcHHMM(iso) {
  const d = new Date(iso);
  return String(d.getUTCHours()).padStart(2, "0") + ":" + String(d.getUTCMinutes()).padStart(2, "0");
}

Object.assign(h, { scenario, fail, expectEq, capture, shot, tallShot, text, waitText, textOn, waitTextOn, dev, call, chooseModule, chooseTab, matchRow, saveSettings, quotedPath, utcHHMM });
module.exports = h;
