// The live log panel under a flood of lines.
"use strict";

const lib = require("../lib");
const { until } = lib;
const h = require("../harness");
const { expectEq, shot, text, call, chooseTab, scenario } = h;

scenario("the log panel keeps the last 500 lines and follows only at the end", async () => {
  await chooseTab("status");
  const junk = Buffer.alloc(4096, 0x5a); // each unreadable replay logs one line
  const drop = (from, to) => {
    for (let i = from; i < to; i++) lib.dropFile(h.dirs, "junk-" + String(i).padStart(3, "0") + ".replay", junk);
  };
  const logged = (name) => until(name + " to be logged", async () => (await text("#log")).includes(name), 60000, 300);
  const atEnd = () =>
    h.page.evaluate(() => {
      const el = document.getElementById("log");
      return el.scrollHeight > el.clientHeight && el.scrollHeight - el.scrollTop - el.clientHeight <= 4;
    });

  // At the end, the panel follows.
  drop(0, 60);
  await logged("junk-059");
  expectEq(await atEnd(), true, "log follows at the end");

  // Scrolled away from the end, new lines do not pull it down; more than 500 lines keep 500.
  await h.page.evaluate(() => (document.getElementById("log").scrollTop = 0));
  drop(60, 560);
  await logged("junk-559");
  // The lines reach the panel as events; it is compared with the ring once the last have arrived.
  const { panel, tail } = await until("the panel to hold the lines of the log ring", async () => {
    const ring = await call("TrackerService.LogTail");
    const shown = await text("#log");
    if (shown === ring.join("\n") + "\n") return { panel: shown, tail: ring };
    throw new Error("the panel has " + (shown.split("\n").length - 1) + " lines, the ring " + ring.length);
  });
  expectEq(tail.length, 500, "lines in the log ring");
  expectEq(panel.split("\n").length - 1, 500, "lines in the panel");
  expectEq(await h.page.evaluate(() => document.getElementById("log").scrollTop), 0, "scroll position after new lines");

  await h.page.evaluate(() => {
    const el = document.getElementById("log");
    el.scrollTop = el.scrollHeight;
  });
  lib.dropFile(h.dirs, "junk-last.replay", junk);
  await logged("junk-last");
  expectEq(await atEnd(), true, "log follows again at the end");
  expectEq((await text("#log")).split("\n").length - 1, 500, "lines in the panel");
  await shot("status-log");
});
