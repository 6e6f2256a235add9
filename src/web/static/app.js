"use strict";

// What the page knows: the last /api/data answer, the last state from the
// event stream, and whether we last asked to transmit.
let data = { profiles: [], talkgroups: [], settings: {}, path: "" };
let state = {};
let txOn = false;
// Why the last press of push-to-talk was refused, shown until the next one.
let pttRefused = "";
// Whether the page has seen the sound device missing, and the timer that
// hides the line saying it came back.
let soundMissing = false;
let soundShownTimer = 0;

const $ = (id) => document.getElementById(id);

// Stored text and log lines go into markup only through esc.
function esc(s) {
  return (s == null ? "" : String(s))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

// Replaces a list's markup only when it changed, so that the periodic redraw
// does not take the keyboard focus away from a button in it.
const drawn = new WeakMap();
function setHTML(el, html) {
  if (drawn.get(el) === html) return;
  el.innerHTML = html;
  drawn.set(el, html);
}

async function readJSON(res) {
  try {
    return await res.json();
  } catch (e) {
    return null;
  }
}

// The answer's JSON, or null when the request or its JSON failed.
async function fetchJSON(path, opts) {
  try {
    return await readJSON(await fetch(path, opts));
  } catch (e) {
    return null;
  }
}

// Anything but an object reads as an empty one.
function asObject(v) {
  return v !== null && typeof v === "object" ? v : {};
}

// Every POST but push-to-talk: an error in the answer is shown as it is.
async function api(path, body) {
  const opts = { method: "POST" };
  if (body !== undefined) {
    opts.headers = { "Content-Type": "application/json" };
    opts.body = JSON.stringify(body);
  }
  const answer = asObject(await fetchJSON(path, opts));
  if (answer.error) alert(answer.error);
  return answer;
}

// ---- state ----------------------------------------------------------------

function render() {
  const status = state.status || "";
  const ready = status === "conectat";
  const tx = !!state.transmitting;

  const dot = $("dot");
  dot.className = "dot" + (ready ? " on" : status === "eroare" ? " err" : status === "conectare" ? " busy" : "");
  const st = $("status");
  st.textContent = state.detail ? status + " · " + state.detail : status;
  st.classList.toggle("err", status === "eroare");

  $("tgLabel").textContent = state.talkgroup || state.profile || "—";
  let name = "neconectat";
  if (ready) {
    if (state.mode === "DMR") {
      const tg = data.talkgroups.find((t) => t.id === state.talkgroup);
      name = tg ? tg.name : "DMR";
    } else {
      name = "ANALOGIC";
    }
  }
  $("tgName").textContent = name;
  renderSound();
  renderTalker(state);

  const ptt = $("ptt");
  ptt.classList.toggle("off", !ready);
  ptt.classList.toggle("tx", tx);
  ptt.textContent = tx ? "EMISIE" : ready ? "APASĂ" : "—";
  ptt.setAttribute("aria-pressed", tx ? "true" : "false");
  ptt.setAttribute("aria-disabled", ready ? "false" : "true");
  $("pttHint").textContent = !ready ? "conectează-te întâi" : pttRefused || "ține apăsat ca să vorbești";

  // The square root lifts speech, which sits low on a linear scale.
  const level = (tx ? state.inLevel : state.outLevel) || 0;
  ptt.style.setProperty("--lvl", ready ? Math.min(1, Math.sqrt(level) * 1.4).toFixed(3) : "0");
  $("meter").style.width = Math.min(100, Math.sqrt(level) * 140) + "%";
  $("meterWrap").classList.toggle("tx", tx);
}

// Without a sound device the card says why; when one appears, it says so
// for a few seconds.
function renderSound() {
  const el = $("sound");
  if (state.soundAvailable === false) {
    soundMissing = true;
    clearTimeout(soundShownTimer);
    el.textContent = state.soundDetail || "";
    el.classList.add("err");
    el.hidden = false;
  } else if (soundMissing) {
    soundMissing = false;
    el.textContent = "placa de sunet găsită";
    el.classList.remove("err");
    el.hidden = false;
    soundShownTimer = setTimeout(() => (el.hidden = true), 8000);
  }
}

// ---- push-to-talk (hold only) ---------------------------------------------

function setPTT(on) {
  if (on === txOn) return;
  if (on && state.status !== "conectat") return;
  txOn = on;
  if (on) pttRefused = "";
  fetchJSON("/api/ptt?on=" + (on ? "1" : "0"), { method: "POST" }).then((answer) => {
    if (!on || !answer || !answer.error) return;
    pttRefused = answer.error;
    txOn = false;
    render();
  });
}

function inInput(el) {
  return !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable);
}

$("ptt").addEventListener("pointerdown", (e) => {
  e.preventDefault();
  setPTT(true);
});
$("ptt").addEventListener("contextmenu", (e) => e.preventDefault());
// Released anywhere: sliding off the button must not leave the transmitter on.
window.addEventListener("pointerup", () => setPTT(false));
window.addEventListener("pointercancel", () => setPTT(false));
window.addEventListener("blur", () => setPTT(false));

window.addEventListener("keydown", (e) => {
  if (e.code !== "Space" || inInput(document.activeElement)) return;
  // Repeats too: otherwise the focused button would be pressed on release.
  e.preventDefault();
  if (!e.repeat) setPTT(true);
});
window.addEventListener("keyup", (e) => {
  if (e.code !== "Space") return;
  if (!inInput(document.activeElement)) e.preventDefault();
  setPTT(false);
});

// ---- tabs -----------------------------------------------------------------

const tabs = document.querySelectorAll(".tab");
for (const tab of tabs) {
  tab.addEventListener("click", () => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute("aria-selected", on ? "true" : "false");
      $(t.getAttribute("aria-controls")).hidden = !on;
    }
    if (tab.id === "tab-log") loadLog();
  });
  // Arrow keys move along the tab row, as screen-reader users expect of tabs.
  tab.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
    const list = Array.from(tabs);
    const next = list[(list.indexOf(tab) + (e.key === "ArrowRight" ? 1 : list.length - 1)) % list.length];
    next.focus();
    next.click();
  });
}

// ---- data -----------------------------------------------------------------

async function loadData() {
  const d = asObject(await fetchJSON("/api/data"));
  data = {
    profiles: Array.isArray(d.profiles) ? d.profiles : [],
    talkgroups: Array.isArray(d.talkgroups) ? d.talkgroups : [],
    settings: d.settings && typeof d.settings === "object" ? d.settings : {},
    path: d.path || "",
  };
  renderProfiles();
  renderTgs();
  const s = data.settings;
  $("sCallsign").value = s.callsign || "";
  $("sDmrId").value = s.dmrId || "";
  $("sSuffix").value = s.hotspotSuffix || "01";
  $("sMaster").value = s.dmrMaster || "";
  renderAudio();
  $("dataPath").textContent = data.path;
  if (state.status) render();
}

// ---- profiles -------------------------------------------------------------

function renderProfiles() {
  const box = $("profileList");
  if (!data.profiles.length) {
    setHTML(box, '<div class="muted">Niciun profil — adaugă unul mai jos.</div>');
    return;
  }
  setHTML(
    box,
    data.profiles
      .map((p) => {
        const active = p.id === state.profileId && state.status === "conectat";
        const id = esc(p.id);
        return (
          '<div class="item"><div class="grow"><b>' + esc(p.name) + (active ? " ✓" : "") + "</b>" +
          '<div class="muted small">' + esc(p.mode) + " · " + esc(p.host) + ":" + esc(p.port) +
          (p.hasSecret ? "" : ' · <span class="red">fără cheie</span>') +
          (p.caDigestNew ? ' · <span class="red">certificat CA schimbat</span>' : "") + "</div></div>" +
          '<span class="btns"><button type="button" data-act="connect" data-id="' + id + '">' + (active ? "Conectat" : "Conectează") + "</button>" +
          '<button type="button" class="plain" data-act="edit" data-id="' + id + '">Editează</button>' +
          '<button type="button" class="plain" data-act="delete" data-id="' + id + '">Șterge</button></span></div>'
        );
      })
      .join("")
  );
}

$("profileList").addEventListener("click", async (e) => {
  const b = e.target.closest("button[data-act]");
  if (!b) return;
  const p = data.profiles.find((x) => x.id === b.dataset.id);
  if (!p) return;
  if (b.dataset.act === "connect") {
    await api("/api/connect?id=" + encodeURIComponent(p.id));
  } else if (b.dataset.act === "edit") {
    editProfile(p);
  } else if (confirm("Ștergi „" + p.name + "”?")) {
    await api("/api/profile/delete?id=" + encodeURIComponent(p.id));
    await loadData();
  }
});

function editProfile(p) {
  $("formTitle").textContent = "Editează „" + p.name + "”";
  $("pid").value = p.id || "";
  $("pname").value = p.name || "";
  $("pmode").value = p.mode === "DMR" ? "DMR" : "ANALOG";
  $("phost").value = p.host || "";
  $("pport").value = p.port || "";
  $("pidentity").value = p.identity || "";
  $("psecret").value = "";
  $("ptg").value = p.startTalkgroup || "";
  $("plocal").value = p.localHost || "";
  $("pemail").value = p.email || "";
  showCa(p);
  modeChanged();
  window.scrollTo(0, document.body.scrollHeight);
}

function modeChanged() {
  const dmr = $("pmode").value === "DMR";
  $("lblIdentity").textContent = dmr ? "DMR ID" : "Nod / indicativ";
  $("lblSecret").textContent = dmr ? "Parolă hotspot" : "Auth key";
  $("localField").hidden = dmr;
  // Only a default port follows the mode; one the user typed stays.
  const port = $("pport").value.trim();
  if (port === "" || port === "5300" || port === "62031") $("pport").value = dmr ? "62031" : "5300";
}

function resetForm() {
  $("formTitle").textContent = "Profil nou";
  for (const id of ["pid", "pname", "phost", "pidentity", "psecret", "ptg", "plocal", "pemail"]) $(id).value = "";
  showCa(null);
  $("pmode").value = "ANALOG";
  modeChanged();
}

async function saveProfile() {
  const port = parseInt($("pport").value, 10);
  const body = {
    id: $("pid").value,
    name: $("pname").value.trim(),
    mode: $("pmode").value,
    host: $("phost").value.trim(),
    port: isNaN(port) ? 0 : port,
    identity: $("pidentity").value.trim(),
    secret: $("psecret").value,
    startTalkgroup: $("ptg").value.trim(),
    localHost: $("plocal").value.trim(),
    email: $("pemail").value.trim(),
  };
  if (!body.name || !body.host || !body.identity) {
    alert("Nume, server și identitate sunt obligatorii.");
    return;
  }
  await api("/api/profile", body);
  resetForm();
  await loadData();
}

// The reflector's CA digest as people compare it: 16 hex digits in fours.
function shortDigest(d) {
  return String(d || "").slice(0, 16).replace(/(.{4})(?=.)/g, "$1:");
}

// What the program keeps of the reflector's CA, and the accept control when
// the reflector now presents another one (which is also what a man in the
// middle would present).
function showCa(p) {
  const kept = (p && p.caDigest) || "";
  const offered = (p && p.caDigestNew) || "";
  $("caField").hidden = !kept && !offered;
  $("acceptCa").hidden = !offered;
  $("caInfo").textContent = offered
    ? "Reflectorul prezintă alt certificat CA (amprenta " + shortDigest(offered) + ") decât cel reținut" +
      (kept ? " (" + shortDigest(kept) + ")" : "") + ". Acceptă-l doar dacă știi că s-a schimbat."
    : kept
      ? "Certificatul CA reținut: " + shortDigest(kept)
      : "";
}

$("acceptCa").addEventListener("click", async () => {
  const id = $("pid").value;
  if (!id) return;
  await api("/api/profile/accept-ca?id=" + encodeURIComponent(id));
  await loadData();
  showCa(data.profiles.find((x) => x.id === id) || null);
});

$("pmode").addEventListener("change", modeChanged);
$("resetForm").addEventListener("click", resetForm);
$("saveProfile").addEventListener("click", saveProfile);

// ---- talkgroups -----------------------------------------------------------

function renderTgs() {
  setHTML(
    $("tgList"),
    data.talkgroups
      .map((t) => {
        const id = esc(t.id);
        return (
          '<div class="item"><div class="grow"><b class="id">' + id + (t.id === state.talkgroup ? " ✓" : "") + "</b> " +
          '<span class="muted">' + esc(t.name) + "</span></div>" +
          '<span class="btns"><button type="button" data-act="select" data-id="' + id + '">Mută-te</button>' +
          '<button type="button" class="plain" data-act="delete" data-id="' + id + '">Șterge</button></span></div>'
        );
      })
      .join("")
  );
}

$("tgList").addEventListener("click", async (e) => {
  const b = e.target.closest("button[data-act]");
  if (!b) return;
  const id = b.dataset.id;
  if (b.dataset.act === "select") {
    await api("/api/talkgroup/select?id=" + encodeURIComponent(id));
  } else {
    await api("/api/talkgroup/delete?id=" + encodeURIComponent(id));
    await loadData();
  }
});

async function addTg() {
  const id = $("newTgId").value.trim();
  const name = $("newTgName").value.trim();
  if (!id) return;
  await api("/api/talkgroup", { id: id, name: name });
  $("newTgId").value = "";
  $("newTgName").value = "";
  await loadData();
}

$("addTg").addEventListener("click", addTg);

// ---- settings and log -----------------------------------------------------

async function saveSettings() {
  await api("/api/settings", {
    callsign: $("sCallsign").value.trim(),
    dmrId: $("sDmrId").value.trim(),
    hotspotSuffix: $("sSuffix").value.trim(),
    dmrMaster: $("sMaster").value.trim(),
    dmrPassword: $("sPassword").value,
  });
  $("sPassword").value = "";
  await loadData();
}

$("saveSettings").addEventListener("click", saveSettings);

// ---- sound ----------------------------------------------------------------

let devices = { inputs: [], outputs: [] };

function dbText(v) {
  const n = Number(v) || 0;
  return (n > 0 ? "+" : "") + n + " dB";
}

// "implicit" is the system's default device; a chosen device that is not
// there now stays listed, so the choice is not lost while it is unplugged.
function fillDevices(el, names, chosen) {
  const list = names.slice();
  if (chosen && !list.includes(chosen)) list.push(chosen);
  setHTML(el, '<option value="">implicit</option>' +
    list.map((n) => '<option value="' + esc(n) + '">' + esc(n) + "</option>").join(""));
  el.value = chosen || "";
}

function renderAudio() {
  const s = data.settings;
  fillDevices($("sInput"), devices.inputs, s.inputDevice || "");
  fillDevices($("sOutput"), devices.outputs, s.outputDevice || "");
  $("sVolume").value = s.volumeDb ?? 0;
  $("sMicGain").value = s.micGainDb ?? 6;
  $("sVolumeVal").textContent = dbText($("sVolume").value);
  $("sMicGainVal").textContent = dbText($("sMicGain").value);
  $("sNoise").checked = s.noiseSuppression !== false;
}

async function loadDevices() {
  const d = asObject(await fetchJSON("/api/devices"));
  devices = {
    inputs: Array.isArray(d.inputs) ? d.inputs.map(String) : [],
    outputs: Array.isArray(d.outputs) ? d.outputs.map(String) : [],
  };
  renderAudio();
}

async function saveAudio() {
  await api("/api/audio", {
    inputDevice: $("sInput").value,
    outputDevice: $("sOutput").value,
    volumeDb: Number($("sVolume").value),
    micGainDb: Number($("sMicGain").value),
    noiseSuppression: $("sNoise").checked,
  });
  await loadData();
}

for (const id of ["sInput", "sOutput", "sVolume", "sMicGain", "sNoise"]) $(id).addEventListener("change", saveAudio);
$("sVolume").addEventListener("input", () => ($("sVolumeVal").textContent = dbText($("sVolume").value)));
$("sMicGain").addEventListener("input", () => ($("sMicGainVal").textContent = dbText($("sMicGain").value)));

async function loadLog() {
  let lines = await fetchJSON("/api/log");
  if (!Array.isArray(lines)) lines = [];
  $("logBox").innerHTML = lines.length ? lines.map(esc).join("<br>") : '<span class="muted">gol</span>';
}

$("disconnect").addEventListener("click", () => api("/api/disconnect"));

// ---- start ----------------------------------------------------------------

// callers.js loads after this file: nothing may render before it has run, or
// an early event finds renderTalker missing and leaves the page half drawn.
window.addEventListener("DOMContentLoaded", () => {
  loadData();
  loadDevices();
  const events = new EventSource("/api/events");
  events.onmessage = (e) => {
    let next;
    try {
      next = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    state = next && typeof next === "object" ? next : {};
    render();
  };
  // Often enough for the ✓ marks to follow the connection, rarely enough not
  // to disturb typing.
  setInterval(() => {
    renderProfiles();
    renderTgs();
  }, 2000);
});
