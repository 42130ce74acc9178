// The companion's page: one module per view (js/<name>.js), loaded without a build step. The
// list below is the order in which the views are set up and make their load-time calls; a new
// view joins with its name at its place.
import { startViews } from "./views.js";

const VIEWS = [
  "status", // FORTNITE → STATUS
  "matches", // FORTNITE → MATCHES
  "voice",
  "pubg",
  "camera",
  "settings",
  "platform", // what the platform and the build allow; developer mode
  "install", // the install banner
  "updates", // the update banner
  "extension", // the browser-extension folder, in SETTINGS
  "pairing", // the landing overlay
  "footer",
];

Promise.all(VIEWS.map((name) => import("./" + name + ".js"))).then(
  (modules) => startViews(modules.map((m) => m.default), "fortnite"),
  (err) => console.error("the page could not load its views:", err)
);
