// CAMERA: blur, setups and the OBS connection. The views themselves are still empty; the load-time
// read of the configuration for the OBS form is made here.
import { q, quiet } from "./ui.js";

export default {
  name: "camera",
  load() {
    quiet(q.call("SettingsService.Get"));
  },
};
