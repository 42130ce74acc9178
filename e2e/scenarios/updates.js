// The update banner against refused releases.
"use strict";

const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const h = require("../harness");
const { fail, expectEq, shot, waitText, chooseModule, scenario } = h;

function sha256(bytes) {
  return crypto.createHash("sha256").update(bytes).digest();
}

function publishManifest(m) {
  fs.writeFileSync(path.join(h.dirs.release, "latest.json"), JSON.stringify(m));
}

scenario("update banner: unsigned and wrongly signed releases are refused, the executable stays", async () => {
  // Developer mode (previous scenario) makes updates live in this developer build.
  const exeBefore = sha256(fs.readFileSync(h.exe));
  const build = Buffer.from("#!/bin/sh\necho a newer build\n");
  fs.writeFileSync(path.join(h.dirs.release, "qorv-companion-9.9.9"), build);
  const digest = sha256(build);
  const artifact = {
    platform: h.platform.os,
    arch: "amd64",
    url: "qorv-companion-9.9.9",
    size: build.length,
    digestAlgo: "sha256",
    digest: digest.toString("base64"),
  };
  publishManifest({ schemaVersion: 1, version: "v9.9.9", artifacts: [artifact] });

  await chooseModule("settings");
  await h.page.click("#update-check");
  await waitText("#update-text", "Update available: v9.9.9");
  await waitText("#update-state", "v9.9.9 available");
  await shot("update-banner");

  await h.page.click("#update-install");
  await waitText("#update-text", "Update failed: update manifest is not signed; refusing to install");
  expectEq(await h.page.isDisabled("#update-install"), false, "install button after a failure");

  // Signed, but not by the key built into the companion.
  const { privateKey } = crypto.generateKeyPairSync("ed25519");
  artifact.signatureAlgo = "ed25519";
  artifact.signature = crypto.sign(null, digest, privateKey).toString("base64");
  publishManifest({ schemaVersion: 1, version: "v9.9.9", artifacts: [artifact] });
  await h.page.click("#update-install");
  const refused = await waitText("#update-text", /^Update failed: (?!update manifest is not signed).+/, 30000);
  if (!/signature/i.test(refused)) fail("the refusal does not name the signature: " + refused);
  expectEq(await h.page.isDisabled("#update-install"), false, "install button after a failure");
  await shot("update-refused");

  expectEq(sha256(fs.readFileSync(h.exe)).toString("hex"), exeBefore.toString("hex"), "executable after refused updates");
  const staged = fs.readdirSync(h.dirs.bin).filter((n) => n.includes(".update-"));
  expectEq(staged.length, 0, "staging files left beside the executable");
});
