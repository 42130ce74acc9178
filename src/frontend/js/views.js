// The views of the page and the navigation between them. A view is one module whose default
// export describes it; main.js lists the modules, and their order is the order in which the views
// are set up and make their load-time calls.
//
//   export default {
//     name: "pubg",              // for reading only
//     init() {},                 // wires buttons and events; runs before any view loads
//     load() {},                 // the load-time calls
//     config(cfg) {},            // the configuration as loaded at start (SettingsService.Get)
//     shown(view) {},            // a view (data-view) became visible
//   };
//
// Every member is optional. The module buttons (.module[data-module]) and the tabs
// (.tab[data-module][data-view]) live in index.html; a module without tabs shows the view named
// like it.
import { $, show } from "./ui.js";

let registered = [];

// Calls `hook` with `args` on every view that has it, in registration order.
function each(hook, ...args) {
  for (const v of registered) if (typeof v[hook] === "function") v[hook](...args);
}

// Hands the configuration loaded at start to every view.
export function configLoaded(cfg) {
  if (cfg && typeof cfg === "object") each("config", cfg);
}

function tabsOf(module) {
  return [...document.querySelectorAll('.tab[data-module="' + module + '"]')].map((t) => t.dataset.view);
}

export function showView(view) {
  for (const section of document.querySelectorAll(".view")) {
    show(section, section.dataset.view === view);
  }
  for (const tab of document.querySelectorAll(".tab")) {
    tab.classList.toggle("active", tab.dataset.view === view);
  }
  each("shown", view);
}

export function chooseModule(name) {
  for (const btn of document.querySelectorAll(".module")) {
    btn.classList.toggle("active", btn.dataset.module === name);
  }
  const tabs = tabsOf(name);
  const bar = $("tabs");
  show(bar, tabs.length > 0);
  for (const tab of bar.querySelectorAll(".tab")) {
    show(tab, tab.dataset.module === name);
  }
  showView(tabs.length > 0 ? tabs[0] : name);
}

// Wires the navigation, sets every view up, opens the first module and makes the load-time
// calls, view by view.
export function startViews(views, firstModule) {
  registered = views.filter((v) => v && typeof v === "object");
  for (const btn of document.querySelectorAll(".module")) {
    btn.addEventListener("click", () => chooseModule(btn.dataset.module));
  }
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
  }
  each("init");
  chooseModule(firstModule);
  each("load");
}
