// The version footer.
import { $, q, quiet } from "./ui.js";

function renderVersion(v) {
  if (!v || typeof v !== "object") return;
  $("version").textContent = "v" + String(v.version || "");
  $("revision").textContent = String(v.revision || "");
}

export default {
  name: "footer",
  load() {
    quiet(q.call("UpdateService.Version").then(renderVersion));
  },
};
