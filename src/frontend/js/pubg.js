// PUBG: the recent matches. The view itself is still empty; its load-time call is made here.
import { q, quiet } from "./ui.js";

export default {
  name: "pubg",
  load() {
    quiet(q.call("PubgService.Recent"));
  },
};
