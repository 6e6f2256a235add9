"use strict";

// The page's core: what it knows, how it asks the program, the event
// stream, the tabs, the keyboard, and small helpers for lists and forms.
// Each tab has a file of its own (radio.js, profiles.js, talkgroups.js,
// settings.js, callers.js) that registers with onData/onState; texts come
// from texts.js.

// The last /api/data answer and the last state from the event stream.
let data = { profiles: [], talkgroups: [], settings: {}, path: "" };
let state = {};

const $ = (id) => document.getElementById(id);

// Stored text and log lines go into markup only through esc.
function esc(s) {
  return (s == null ? "" : String(s))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// Sets markup only when it changed, so that a redraw keeps what the user
// is doing with it (a selection, the focus).
const drawn = new WeakMap();
function setHTML(el, html) {
  if (drawn.get(el) === html) return;
  el.innerHTML = html;
  drawn.set(el, html);
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Shows `el` with `text`, or hides it when the text is empty.
function showText(el, text) {
  setText(el, text || "");
  el.hidden = !text;
}

function asObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? v : {};
}

// The answer's JSON (an object), or {error} when the program did not answer.
async function request(path, opts) {
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    return { error: tx("requestFailed") };
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  const answer = Array.isArray(body) ? { list: body } : asObject(body);
  answer.status = res.status;
  return answer;
}

async function fetchJSON(path) {
  try {
    return await (await fetch(path)).json();
  } catch (e) {
    return null;
  }
}

// Every POST but push-to-talk. The caller shows an error where it belongs.
function api(path, body) {
  const opts = { method: "POST" };
  if (body !== undefined) {
    opts.headers = { "Content-Type": "application/json" };
    opts.body = JSON.stringify(body);
  }
  return request(path, opts);
}

const q = (v) => encodeURIComponent(v);

// ---- who listens to what ----------------------------------------------------

const dataListeners = [];
const stateListeners = [];
// fn(data) after every /api/data answer.
function onData(fn) {
  dataListeners.push(fn);
}
// fn(state, previous) after every state from the event stream.
function onState(fn) {
  stateListeners.push(fn);
}

async function loadData() {
  const d = asObject(await fetchJSON("/api/data"));
  data = {
    profiles: Array.isArray(d.profiles) ? d.profiles : [],
    talkgroups: Array.isArray(d.talkgroups) ? d.talkgroups : [],
    settings: asObject(d.settings),
    path: d.path || "",
  };
  // Chosen in another window meanwhile.
  if (data.settings.language) setLanguage(data.settings.language);
  for (const fn of dataListeners) fn(data);
}

function setState(next) {
  const previous = state;
  state = asObject(next);
  for (const fn of stateListeners) fn(state, previous);
}

// ---- the event stream ---------------------------------------------------------

// The program sends a heartbeat at least this often; a stream that stays
// silent twice as long is dead (a sleeping laptop, a proxy) and is opened
// again.
const kStreamSilence = 25000;

function openEvents() {
  let source = null;
  let watchdog = 0;
  let broken = false;
  const alive = () => {
    clearTimeout(watchdog);
    watchdog = setTimeout(restart, kStreamSilence);
  };
  const restart = () => {
    if (source) source.close();
    start();
  };
  const start = () => {
    source = new EventSource("/api/events");
    alive();
    source.onopen = () => {
      alive();
      // The program may have restarted meanwhile: its data too.
      if (broken) loadData();
      broken = false;
    };
    source.onerror = () => {
      broken = true;
    };
    source.addEventListener("heartbeat", alive);
    source.addEventListener("language", (e) => {
      alive();
      try {
        setLanguage(JSON.parse(e.data));
      } catch (err) {
        // not a language: nothing to follow
      }
    });
    source.onmessage = (e) => {
      alive();
      let next;
      try {
        next = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      setState(next);
    };
  };
  start();
}

// ---- the one connection state, in words ---------------------------------------

// Everything the page says about the connection comes from here, so that
// the header, the Radio card and the push-to-talk hint never disagree.
function connectionView(st) {
  const status = st.status || "";
  const words = status ? tx("status." + status) : "";
  // A detail that only repeats the status ("conectat", the reflector's
  // word for being logged in) is not said twice.
  const detail = st.detail && st.detail !== words ? st.detail : "";
  return {
    status,
    ready: status === "conectat",
    busy: status === "conectare",
    failed: status === "eroare",
    live: status === "conectare" || status === "conectat",
    words,
    line: detail ? tx("statusWithDetail", { status: words, detail }) : words,
    error: status === "eroare" ? detail : "",
  };
}

// ---- tabs (the ARIA tabs pattern) ---------------------------------------------

const tabs = Array.from(document.querySelectorAll('[role="tab"]'));
const tabShown = [];
// fn(tabId) when a tab is shown.
function onTab(fn) {
  tabShown.push(fn);
}

function showTab(tab, focus) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute("aria-selected", on ? "true" : "false");
    t.tabIndex = on ? 0 : -1;
    $(t.getAttribute("aria-controls")).hidden = !on;
  }
  if (focus) tab.focus();
  for (const fn of tabShown) fn(tab.id);
}

function currentTab() {
  return tabs.find((t) => t.getAttribute("aria-selected") === "true").id;
}

for (const tab of tabs) {
  tab.addEventListener("click", () => showTab(tab, false));
  tab.addEventListener("keydown", (e) => {
    const i = tabs.indexOf(tab);
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    showTab(tabs[(to + tabs.length) % tabs.length], true);
  });
}

// ---- keyboard -------------------------------------------------------------------

// True when nothing that takes keys has the focus: the page itself, or an
// element only there to be read.
function focusIsFree() {
  const el = document.activeElement;
  return !el || el === document.body || el === document.documentElement || el.tabIndex < 0;
}

// ---- lists --------------------------------------------------------------------

// Brings `box`'s rows in line with `items` without rebuilding the ones that
// stay: each row is found again by its key (data-key), so the focus inside
// it and its place stay. `make(item)` builds a new row; `update(row, item)`
// brings a row up to date. Children without a key (a heading, an empty
// list's note) stay where they are, before the rows.
function syncRows(box, items, keyOf, make, update) {
  const keyed = () => Array.from(box.children).filter((c) => c.dataset.key !== undefined);
  const old = new Map(keyed().map((row) => [row.dataset.key, row]));
  let at = 0;
  for (const item of items) {
    const key = String(keyOf(item));
    let row = old.get(key);
    if (row) {
      old.delete(key);
    } else {
      row = make(item);
      row.dataset.key = key;
    }
    update(row, item);
    const here = keyed()[at];
    if (here !== row) box.insertBefore(row, here || null);
    at++;
  }
  for (const row of old.values()) row.remove();
}

// After removing the row of `key` (whose control had the focus), the focus
// goes to the same control of the row now in its place, else of the one
// before, else to `fallback`.
function focusAfterRemoval(box, index, selector, fallback) {
  const rows = Array.from(box.querySelectorAll("[data-key]"));
  const row = rows[Math.min(index, rows.length - 1)];
  const target = row && row.querySelector(selector);
  (target || fallback).focus();
}

function rowIndex(box, key) {
  return Array.from(box.querySelectorAll("[data-key]")).findIndex((r) => r.dataset.key === key);
}

// ---- forms: errors in place -------------------------------------------------

// A form's fields by their JSON key: { key: inputId }. Each field gets an
// error line under it (id + "-err"), tied to it by aria-describedby.
function errorLine(input) {
  let line = $(input.id + "-err");
  if (!line) {
    line = document.createElement("p");
    line.id = input.id + "-err";
    line.className = "err";
    line.hidden = true;
    // After the field and any note that belongs to it.
    let after = input.closest("label.check") || input;
    while (after.nextElementSibling && after.nextElementSibling.classList.contains("note") &&
           !after.nextElementSibling.hidden) {
      after = after.nextElementSibling;
    }
    after.after(line);
  }
  return line;
}

function setFieldError(input, message) {
  const line = errorLine(input);
  showText(line, message);
  const ids = (input.getAttribute("aria-describedby") || "").split(" ").filter((x) => x && x !== line.id);
  if (message) {
    input.setAttribute("aria-invalid", "true");
    ids.unshift(line.id);
  } else {
    input.removeAttribute("aria-invalid");
  }
  if (ids.length) input.setAttribute("aria-describedby", ids.join(" "));
  else input.removeAttribute("aria-describedby");
}

// Shows the server's errors under their fields. `only` limits them to the
// fields the user has been in (a check while typing); fields without an
// error lose theirs. Returns the first field with an error.
function showFieldErrors(fields, answer, only) {
  const byField = {};
  for (const e of Array.isArray(answer.errors) ? answer.errors : []) {
    if (e && e.field && !(e.field in byField)) byField[e.field] = String(e.error || "");
  }
  let first = null;
  for (const [key, id] of Object.entries(fields)) {
    const input = $(id);
    if (only && !only.has(key)) continue;
    setFieldError(input, byField[key] || "");
    if (byField[key] && !first) first = input;
  }
  return first;
}

function clearFieldErrors(fields) {
  for (const id of Object.values(fields)) setFieldError($(id), "");
}

// Checks a form with the server while it is typed: after the user leaves a
// field, the whole form is checked (nothing is saved) and errors are shown
// for the fields the user has been in. `body()` builds the request body.
function checkWhileTyping(form, fields, path, body) {
  const visited = new Set();
  const keyOf = {};
  for (const [key, id] of Object.entries(fields)) keyOf[id] = key;
  let seq = 0;
  form.addEventListener("change", async (e) => {
    const key = keyOf[e.target.id];
    if (!key) return;
    visited.add(key);
    const mine = ++seq;
    const answer = await api(path + (path.includes("?") ? "&" : "?") + "check=1", body());
    if (mine !== seq || answer.status === 409) return;
    showFieldErrors(fields, answer, visited);
  });
  return {
    forget() {
      visited.clear();
      seq++;
    },
    visitAll() {
      for (const key of Object.keys(fields)) visited.add(key);
    },
  };
}

// ---- start ----------------------------------------------------------------------

document.documentElement.lang = language;
applyTexts(document);
// Whatever was drawn from texts is drawn again in the new language.
onLanguage(() => {
  for (const fn of dataListeners) fn(data);
  for (const fn of stateListeners) fn(state, state);
});
window.addEventListener("DOMContentLoaded", () => {
  loadData();
  openEvents();
});
