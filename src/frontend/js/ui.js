// Helpers every view uses: the bridge, element lookup, text and time formatting, visibility and
// tones. Text that comes from the companion or the server reaches the page either as textContent
// or through esc().

export const q = window.qorv;
export const $ = (id) => document.getElementById(id);

// HTML escaping for text that goes into markup: the five significant characters as numeric
// character references.
export function esc(value) {
  return String(value === undefined || value === null ? "" : value).replace(
    /[&<>"']/g,
    (c) => "&#" + c.charCodeAt(0) + ";"
  );
}

// The full text form of a failed call ("Error: …").
export function errText(err) {
  return String(err);
}

export function errMessage(err) {
  return err && err.message ? err.message : String(err);
}

export function show(el, visible) {
  el.hidden = !visible;
}

export function setTone(el, tone) {
  el.classList.remove("tone-live", "tone-warn", "tone-amber", "tone-muted");
  if (tone) el.classList.add("tone-" + tone);
}

export function setPill(el, text, kind) {
  el.textContent = text;
  el.classList.remove("pill-live", "pill-warn", "pill-amber");
  if (kind === "live" || kind === "warn" || kind === "amber") el.classList.add("pill-" + kind);
}

export function list(value) {
  return Array.isArray(value) ? value : [];
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// RFC 3339 text to a Date; the zero time (year 1) and unreadable text count as no time.
export function parseTime(text) {
  if (!text || typeof text !== "string") return null;
  const d = new Date(text);
  if (isNaN(d.getTime()) || d.getFullYear() <= 1) return null;
  return d;
}

export function hhmm(d) {
  return d ? pad2(d.getHours()) + ":" + pad2(d.getMinutes()) : "—";
}

function dayNumber(d) {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
}

// "today", "yesterday", else weekday, day and month in the user's locale — with the year when it
// is not the current one, so that last year's matches do not pass for this year's. `now` is for
// checking labels against a fixed day.
export function dateLabel(d, now = new Date()) {
  if (!d) return "undated";
  const diff = dayNumber(now) - dayNumber(d);
  if (diff === 0) return "today";
  if (diff === 1) return "yesterday";
  const parts = { weekday: "short", day: "numeric", month: "short" };
  if (d.getFullYear() !== now.getFullYear()) parts.year = "numeric";
  return d.toLocaleDateString(undefined, parts);
}

export function modeLabel(mode) {
  if (!mode) return "?";
  return String(mode)
    .split("_")
    .map((part) => (part ? part.charAt(0).toUpperCase() + part.slice(1) : part))
    .join(" ");
}

// Calls made while the page loads: a failure leaves the default texts.
export function quiet(promise) {
  return promise.catch(() => undefined);
}
