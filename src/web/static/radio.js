"use strict";

// The Radio tab, the operator's cockpit: pick a profile and a talkgroup,
// connect, talk, and see who is talking. Everything it shows follows the
// one state of the event stream (connectionView in app.js).

// The picker's entry that connects with the settings' DMR master.
const kSettingsProfile = "dmr-setari";
// The picked profile, kept by the browser between runs.
const kPickKey = "corvimesh.profile";

// The profile picked for the next connection, and the talkgroup picked for
// it while not connected (by profile id).
let pickedProfile = "";
const pickedTg = {};
// Why the last press of push-to-talk was refused; shown until the next one.
let pttRefused = "";
// Why the last connect, disconnect or talkgroup request was refused; shown
// on the card until the connection state moves on.
let requestError = "";
// What the page last asked of the transmitter, and whether the state has
// shown it on since (latching mode: an over the program ended needs a new press).
let txOn = false;
let txSeen = false;

// ---- the profile picker ---------------------------------------------------------

function settingsUsable(s) {
  return !!(s.dmrId && s.hasDmrPassword);
}

// The picker's entries: the stored profiles, then the settings' DMR master.
function pickable() {
  const list = data.profiles.map((p) => ({ id: p.id, name: p.name, profile: p }));
  if (settingsUsable(data.settings) || state.profileId === kSettingsProfile) {
    list.push({ id: kSettingsProfile, name: tx("radioSettingsProfile"), profile: null });
  }
  return list;
}

function pickedEntry() {
  return pickable().find((e) => e.id === pickedProfile) || null;
}

function renderProfilePicker() {
  const sel = $("rProfile");
  const list = pickable();
  if (!list.find((e) => e.id === pickedProfile)) {
    let kept = "";
    try {
      kept = localStorage.getItem(kPickKey) || "";
    } catch (e) {
      kept = "";
    }
    // A page opened while connected shows that connection, whatever was
    // picked last (the state may come before the profiles do).
    const live = connectionView(state).live ? state.profileId : "";
    pickedProfile = (list.find((e) => e.id === live) || list.find((e) => e.id === kept) || list[0] || { id: "" }).id;
  }
  syncRows(sel, list.length ? list : [{ id: "", name: tx("radioNoProfile") }], (e) => e.id,
    () => document.createElement("option"),
    (opt, e) => {
      opt.value = e.id;
      setText(opt, e.name);
    });
  sel.value = pickedProfile;
  sel.disabled = !list.length;
  $("rAddProfile").hidden = data.profiles.length > 0;
  renderUses();
}

function pick(id) {
  pickedProfile = id;
  try {
    localStorage.setItem(kPickKey, id);
  } catch (e) {
    // a browser without storage forgets the pick at the next start
  }
  renderRadio();
}

$("rProfile").addEventListener("change", () => pick($("rProfile").value));
$("rAddProfile").addEventListener("click", () => {
  showTab($("tab-profiles"), false);
  $("pname").focus();
});

// Which DMR ID, master and password the picked connection uses.
function usesText(entry) {
  if (!entry) return "";
  const s = data.settings;
  if (!entry.profile) return tx("usesSettings", { id: s.dmrId, master: s.dmrMaster });
  const p = entry.profile;
  const server = p.host + ":" + p.port;
  if (p.mode !== "DMR") return tx("usesReflector", { server, node: p.identity });
  if (p.identity) return tx("usesDmr", { id: p.identity, master: server });
  if (s.dmrId) return tx("usesDmrSettingsId", { id: s.dmrId, master: server });
  return tx("usesNoDmrId");
}

function renderUses() {
  const entry = pickedEntry();
  const missing = entry && entry.profile && !entry.profile.hasSecret;
  const uses = $("rUses");
  setText(uses, missing ? usesText(entry) + " " + tx("usesNoSecret") : usesText(entry));
  uses.classList.toggle("err", !!missing || (entry && entry.profile && entry.profile.mode === "DMR" &&
    !entry.profile.identity && !data.settings.dmrId));
  uses.classList.toggle("note", !uses.classList.contains("err"));
}

// ---- the talkgroup picker -------------------------------------------------------

// Whether the picked connection is a DMR one.
function pickedDmr() {
  const entry = pickedEntry();
  return !!entry && (!entry.profile || entry.profile.mode === "DMR");
}

// On DMR, TG 9 of the FreeDMR family carries the talkgroup dialled by
// private call.
function tgShownName(id, name, dmr) {
  if (!dmr || id !== "9") return name;
  return name ? tx("tgDialName", { name }) : tx("tgDial");
}

// The talkgroup in use: the connection's, else the one picked for the next.
function currentTg() {
  const view = connectionView(state);
  if (view.live && state.profileId === pickedProfile && state.talkgroup) return state.talkgroup;
  if (pickedTg[pickedProfile]) return pickedTg[pickedProfile];
  const entry = pickedEntry();
  const start = entry && entry.profile && entry.profile.startTalkgroup;
  if (start) return start;
  return data.talkgroups.length ? data.talkgroups[0].id : "";
}

function renderTalkgroupPicker() {
  const current = currentTg();
  const list = data.talkgroups.slice();
  if (current && !list.find((t) => t.id === current)) list.push({ id: current, name: "" });
  syncRows($("rTgList"), list, (t) => t.id,
    (t) => {
      const li = document.createElement("li");
      li.innerHTML = '<button type="button" class="pick"><span class="id"></span> <span class="nm"></span></button>';
      li.firstChild.addEventListener("click", () => pickTalkgroup(t.id));
      return li;
    },
    (li, t) => {
      const b = li.firstChild;
      const name = tgShownName(t.id, t.name, pickedDmr());
      setText(b.querySelector(".id"), t.id);
      setText(b.querySelector(".nm"), name);
      b.title = name;
      if (t.id === current) b.setAttribute("aria-current", "true");
      else b.removeAttribute("aria-current");
    });
  $("rTgNone").hidden = list.length > 0;
}

async function pickTalkgroup(id) {
  const view = connectionView(state);
  if (view.live && state.profileId === pickedProfile) {
    const answer = await api("/api/talkgroup/select?id=" + q(id));
    requestError = answer.error || "";
    renderConnection();
    return;
  }
  pickedTg[pickedProfile] = id;
  renderRadio();
}

// ---- connect and disconnect -------------------------------------------------------

// Connected (or connecting) to the picked profile: the button disconnects.
function connectedToPick() {
  return connectionView(state).live && state.profileId === pickedProfile;
}

async function connectOrDisconnect() {
  let answer;
  if (connectedToPick()) {
    answer = await api("/api/disconnect");
  } else if (pickedProfile === kSettingsProfile) {
    answer = await api("/api/talkgroup/select?id=" + q(currentTg()));
  } else if (pickedProfile) {
    const tg = currentTg();
    answer = await api("/api/connect?id=" + q(pickedProfile) + (tg ? "&tg=" + q(tg) : ""));
  } else {
    return;
  }
  requestError = answer.error || "";
  renderConnection();
}

$("connect").addEventListener("click", connectOrDisconnect);

// Connects from another tab's button: the picker follows.
function connectProfile(id) {
  pick(id);
  return api("/api/connect?id=" + q(id));
}

// ---- the big card ---------------------------------------------------------------

function tgNameOf(id) {
  const tg = data.talkgroups.find((t) => t.id === id);
  return tg ? tg.name : "";
}

function renderConnection() {
  const view = connectionView(state);
  const dot = $("dot");
  dot.className = "dot" + (view.ready ? " on" : view.failed ? " err" : view.busy ? " busy" : "");
  const st = $("status");
  setText(st, state.status ? view.line : tx("starting"));
  st.classList.toggle("err", view.failed);
  // A failure's reason stands on a line of its own, under it.
  setText($("rState"), !state.status ? tx("starting") : view.failed ? view.words : view.line);
  $("rState").classList.toggle("red", view.failed);
  setText($("connect"), connectedToPick() ? tx("disconnect") : tx("connect"));
  $("connect").disabled = !pickedProfile;
  showText($("rError"), requestError || view.error);
  const sound = state.soundAvailable === false ? state.soundDetail || "" : "";
  showText($("rSound"), sound);

  // Labels belong to a connection; none while disconnected.
  const shown = view.status !== "deconectat" && view.status !== "";
  setText($("tgLabel"), shown && state.talkgroup ? tx("tgLabel", { id: state.talkgroup }) : shown && state.profile ? state.profile : "—");
  let name = tx("notConnected");
  if (view.ready) {
    // The talkgroup's name, as the picker above shows it; else the mode.
    const dmr = state.mode === "DMR";
    name = tgShownName(state.talkgroup, tgNameOf(state.talkgroup), dmr) || tx(dmr ? "dmr" : "analog");
  }
  else if (shown) name = state.profile || "";
  setText($("tgName"), name);
}

// ---- push-to-talk -----------------------------------------------------------------

function latching() {
  return !!data.settings.pttToggle;
}

function renderPtt() {
  const view = connectionView(state);
  const tx_ = !!state.transmitting;
  const ptt = $("ptt");
  ptt.classList.toggle("off", !view.ready);
  ptt.classList.toggle("tx", tx_);
  setHTML(ptt, esc(tx_ ? tx("pttOnAir") : tx("pttReady")) + '<span class="sub">' + esc(tx("pttSub")) + "</span>");
  ptt.setAttribute("aria-pressed", tx_ ? "true" : "false");
  ptt.setAttribute("aria-disabled", view.ready ? "false" : "true");
  let hint;
  if (!view.ready) hint = tx("pttUnavailable", { why: tx("why." + (view.status || "deconectat")) });
  else if (pttRefused) hint = pttRefused;
  // On a private call the card's talkgroup is not where the voice goes.
  else if (tx_ && privOn) hint = tx("pttPrivateOnAir", { number: privTo });
  else if (latching()) hint = tx(tx_ ? "pttLatchOnAir" : "pttLatch");
  else hint = tx(tx_ ? "pttHoldOnAir" : "pttHold");
  setText($("pttHint"), hint);
  // Why the last over ended without its release (the connection, the time
  // limit): until the next press.
  const cut = tx_ ? "" : state.transmitCut || "";
  showText($("pttCut"), cut);
  ptt.setAttribute("aria-describedby", (cut ? ["pttHint", "pttCut"] : ["pttHint"]).join(" "));
  setText($("pttKeys"), tx(latching() ? "pttSpaceLatch" : "pttSpaceHold"));

  // The square root lifts speech, which sits low on a linear scale.
  const level = (tx_ ? state.inLevel : state.outLevel) || 0;
  ptt.style.setProperty("--lvl", view.ready ? Math.min(1, Math.sqrt(level) * 1.4).toFixed(3) : "0");
  $("meter").style.width = Math.min(100, Math.sqrt(level) * 140) + "%";
  $("meterWrap").classList.toggle("tx", tx_);
}

function setPTT(on) {
  if (on === txOn) return;
  if (on && state.status !== "conectat") return;
  txOn = on;
  txSeen = false;
  if (on) pttRefused = "";
  fetch("/api/ptt?on=" + (on ? "1" : "0"), { method: "POST" })
    .then((res) => res.json())
    .then((answer) => {
      if (!on || !answer || !answer.error) return;
      pttRefused = answer.error;
      txOn = false;
      renderPtt();
    })
    .catch(() => {});
}

// A press of the button or of its key: holds, or flips in latching mode.
function pttDown() {
  if (latching()) setPTT(!txOn);
  else setPTT(true);
}
function pttUp() {
  if (!latching()) setPTT(false);
}

const pttButton = $("ptt");
pttButton.addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  pttButton.focus();
  pttDown();
});
pttButton.addEventListener("contextmenu", (e) => e.preventDefault());
// Released anywhere: sliding off the button must not leave the transmitter on.
window.addEventListener("pointerup", pttUp);
window.addEventListener("pointercancel", pttUp);
window.addEventListener("blur", () => {
  if (!latching()) setPTT(false);
});

// Space and Enter on the button, and Space when nothing that takes keys has
// the focus. Elsewhere they do what the focused control does.
function pttKey(e) {
  if (e.code === "Space") return document.activeElement === pttButton || focusIsFree();
  return (e.key === "Enter") && document.activeElement === pttButton;
}
window.addEventListener("keydown", (e) => {
  if (!pttKey(e)) return;
  // Repeats too: otherwise the browser would press the button on release.
  e.preventDefault();
  if (!e.repeat) pttDown();
});
window.addEventListener("keyup", (e) => {
  if (e.code === "Space" || e.key === "Enter") {
    if (pttKey(e)) e.preventDefault();
    // A release counts wherever the focus went meanwhile.
    if (txOn && (e.code === "Space" || document.activeElement === pttButton)) pttUp();
  }
});

// ---- private calls (DMR) ------------------------------------------------------------

// Held like the push-to-talk button, whatever the latching setting: a short
// press only dials (a header and a terminator), which is what FreeDMR's
// dial-a-talkgroup and 4000 want.
let privOn = false;
let privTo = "";  // the number of the call held

function privateReady() {
  return connectionView(state).ready && state.mode === "DMR";
}

function renderPrivate() {
  const view = connectionView(state);
  $("privateCall").hidden = !(view.live && state.mode === "DMR");
  const b = $("privCall");
  const on = privOn && !!state.transmitting;
  b.classList.toggle("tx", on);
  setText(b, tx(on ? "privateOnAir" : "privateCall"));
  b.setAttribute("aria-pressed", on ? "true" : "false");
  b.setAttribute("aria-disabled", privateReady() ? "false" : "true");
}

function privDown() {
  if (privOn || !privateReady()) return;
  const number = $("privNumber").value.trim();
  if (!number) {
    setFieldError($("privNumber"), tx("privateNeedsNumber"));
    $("privNumber").focus();
    return;
  }
  setFieldError($("privNumber"), "");
  privOn = true;
  privTo = number;
  fetch("/api/ptt?on=1&private=" + q(number), { method: "POST" })
    .then((res) => res.json())
    .then((answer) => {
      if (!answer || !answer.error) return;
      privOn = false;
      setFieldError($("privNumber"), answer.error);
      renderPrivate();
    })
    .catch(() => {});
  renderPrivate();
}

function privUp() {
  if (!privOn) return;
  privOn = false;
  fetch("/api/ptt?on=0", { method: "POST" }).catch(() => {});
  renderPrivate();
}

const privButton = $("privCall");
privButton.addEventListener("pointerdown", (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  privButton.focus();
  privDown();
});
privButton.addEventListener("contextmenu", (e) => e.preventDefault());
privButton.addEventListener("keydown", (e) => {
  if (e.code !== "Space" && e.key !== "Enter") return;
  e.preventDefault();
  if (!e.repeat) privDown();
});
privButton.addEventListener("keyup", (e) => {
  if (e.code !== "Space" && e.key !== "Enter") return;
  e.preventDefault();
  privUp();
});
window.addEventListener("pointerup", privUp);
window.addEventListener("pointercancel", privUp);
window.addEventListener("blur", privUp);
privButton.addEventListener("blur", privUp);

// ---- announcements: the talker and a talkgroup change, once each ----------------

let announcedTg = null;
let announcedTalker = null;

function talkerWho(st) {
  const label = st.talkerAlias || [st.talkerCallsign, st.talkerName].filter(Boolean).join(" ");
  return label || st.talker;
}

function announce(st) {
  if (announcedTalker === null) {
    // The first state only sets where things stand.
    announcedTalker = st.talker || "";
    announcedTg = st.talkgroup || "";
    return;
  }
  if ((st.talker || "") !== announcedTalker) {
    announcedTalker = st.talker || "";
    if (announcedTalker) {
      setText($("announceTalker"), st.serverVoice ? tx("announceServer") : tx("announceTalker", { who: talkerWho(st) }));
    }
  }
  if (st.talkgroup && st.talkgroup !== announcedTg && connectionView(st).live) {
    announcedTg = st.talkgroup;
    setText($("announceTg"), tx("announceTalkgroup", { id: st.talkgroup, name: tgNameOf(st.talkgroup) }).trim());
  }
}

// ---- wiring -----------------------------------------------------------------------

function renderRadio() {
  renderProfilePicker();
  renderTalkgroupPicker();
  renderConnection();
  renderPtt();
  renderPrivate();
}

onData(renderRadio);
onState((st, previous) => {
  // A connection started elsewhere (another tab, another window): the
  // picker follows it.
  if (st.profileId && st.profileId !== previous.profileId && connectionView(st).live) {
    pickedProfile = st.profileId;
  }
  if (txOn && st.transmitting) txSeen = true;
  // The program ended the over (time limit, lost link): a new press starts the next.
  if (latching() && txOn && txSeen && !st.transmitting) {
    txOn = false;
    txSeen = false;
  }
  // A new connection or its end makes an old request error stale.
  if (st.status !== previous.status) requestError = "";
  announce(st);
  renderRadio();
  renderTalker(st);
});
