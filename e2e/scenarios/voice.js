// VOICE against the real companion, a private sound server and the speech-to-text stand-in:
// the stored microphone that is not connected, the mic check without an API key and its level
// meter, speech that becomes a transcript line and a delivered batch, and unplugging.
"use strict";

const fs = require("fs");
const path = require("path");
const lib = require("../lib");
const h = require("../harness");
const { API_KEY, MICROPHONE } = require("../voice_peers");
const { scenario, waitText, chooseModule, text, dev, expectEq, fail, shot, saveSettings } = h;

async function levelWidth() {
  return h.page.$eval("#voice-level", (el) => parseFloat(el.style.width) || 0);
}

function storedConfig() {
  return JSON.parse(fs.readFileSync(lib.configPath(h.dirs), "utf8"));
}

scenario("voice: arming with a stored microphone that is not connected stops capture", async () => {
  await chooseModule("voice");
  await waitText("#voice-capture-pill", "OFF");
  await waitText("#voice-arm", "Start capture");
  await h.page.click("#voice-arm");
  await waitText("#voice-capture-pill", "STOPPED");
  await waitText("#voice-problem", /^microphone "alsa_input\.usb-e2e-unplugged" not found \(unplugged\?\): /);
  await waitText("#voice-arm", "Stop capture");
  // Disarming keeps the problem in view until the next start explains itself.
  await h.page.click("#voice-arm");
  await waitText("#voice-arm", "Start capture");
  await waitText("#voice-capture-pill", "STOPPED");
  expectEq(storedConfig().scribe_device_id, h.UNPLUGGED_MIC, "stored microphone");
});

scenario("voice: without an API key the microphone is checked and the meter moves", async () => {
  await chooseModule("settings");
  await h.page.selectOption('[name="scribe_device_id"]', MICROPHONE);
  // The form may still hold what an earlier scenario typed; the stored credential goes back in.
  const saved = await saveSettings({ hook_token: storedConfig().hook_token });
  if (!saved.text.startsWith("saved")) fail("save: " + saved.text);
  await chooseModule("voice");
  await h.page.click("#voice-arm");
  await waitText("#voice-capture-pill", "LIVE");
  await waitText("#voice-stt-pill", "NO KEY");
  await waitText("#voice-problem", "mic check only — add your ElevenLabs API key in Settings to transcribe");
  await waitText("#voice-device", MICROPHONE);
  if ((await h.page.getAttribute("#dot-voice", "class")).indexOf("live") < 0) fail("the VOICE dot is not live");
  const speaking = h.voice.say("testing one two three", "check");
  await lib.until("the level meter to move", async () => (await levelWidth()) > 0, 20000, 50);
  await speaking;
  await shot("voice-mic-check");
  expectEq(await text("#voice-transcript"), "", "transcript without a key");
});

scenario("voice: speech becomes a transcript line and a batch at the server", async () => {
  // Whatever failure an earlier scenario left switched on at the server is off for this one.
  await dev("DELETE", "/_dev/fail");
  const saved = await saveSettings({ hook_token: storedConfig().hook_token, stt_api_key: API_KEY });
  if (!saved.text.startsWith("saved")) fail("save: " + saved.text);
  await chooseModule("voice");
  await waitText("#voice-stt-pill", "CONNECTED", 30000);
  await waitText("#voice-capture-pill", "LIVE");
  expectEq(await text("#voice-problem"), "", "problem line while transcribing");
  await h.voice.say("the quick brown fox jumps over the lazy dog", "fox");
  const line = await waitText("#voice-transcript", /^\d\d:\d\d:\d\d  \S.*\n/, 30000);
  const batches = await lib.until("a speech batch at the server", async () => {
    const b = await dev("GET", "/_dev/speech");
    return b.length ? b : null;
  });
  const bodies = batches.flatMap((b) => b.utterances.map((u) => u.body));
  const shown = line.trim().split("\n").map((l) => l.slice(10));
  expectEq(bodies.join(" | "), shown.join(" | "), "delivered lines");
  await waitText("#voice-delivered", String(bodies.length));
  // The stand-in heard the audio and answered with words.
  if (!h.voice.events().some((e) => e.event === "sent" && e.message_type === "committed_transcript_with_timestamps"))
    fail("the stand-in sent no committed transcript");
  await shot("voice-transcribing");
  // The key travels only in the upgrade request: never in a log line or on the page.
  const log = fs.readFileSync(path.join(h.dirs.logs, "companion.log"), "utf8");
  if (log.includes(API_KEY)) fail("the API key is in the companion's log");
  if ((await h.page.content()).includes(API_KEY)) fail("the API key is on the page");
});

scenario("voice: unplugging the microphone stops capture and keeps the choice", async () => {
  await chooseModule("voice");
  await h.voice.unplug();
  await waitText("#voice-capture-pill", "STOPPED", 30000);
  await waitText("#voice-problem", /^microphone "testmic" not found \(unplugged\?\): /);
  expectEq(await levelWidth(), 0, "level after the capture ended");
  expectEq(storedConfig().scribe_device_id, MICROPHONE, "stored microphone");
  await h.page.click("#voice-arm");
  await waitText("#voice-arm", "Start capture");
  await h.voice.plug();
});
