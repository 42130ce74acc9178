// VOICE: transcription. The view itself is still empty; its load-time calls are made here, and
// the microphones it lists fill the choice in SETTINGS.
import { q, quiet } from "./ui.js";
import { showDevices } from "./settings.js";

export default {
  name: "voice",
  load() {
    quiet(q.call("ScribeService.Status"));
    quiet(q.call("ScribeService.Lines"));
    quiet(q.call("ScribeService.Devices").then(showDevices));
  },
};
