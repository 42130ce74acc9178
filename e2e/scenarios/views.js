// The module views open.
"use strict";

const h = require("../harness");
const { shot, tallShot, chooseModule, scenario } = h;

scenario("the other views open", async () => {
  for (const m of ["voice", "pubg", "camera"]) {
    await chooseModule(m);
    await shot("view-" + m);
  }
  await chooseModule("settings");
  await tallShot("settings");
  await chooseModule("fortnite");
});
