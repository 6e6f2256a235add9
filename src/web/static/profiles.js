"use strict";

// The Profiluri tab: the list of connection profiles and the form that adds
// or changes one.

// The form's fields by JSON key.
const profileFields = {
  name: "pname", mode: "pmode", host: "phost", port: "pport", identity: "pidentity",
  secret: "psecret", startTalkgroup: "ptg", dmrOptions: "poptions", staticTalkgroup: "pstatic",
  localHost: "plocal", email: "pemail",
};
// The row that shows "Profil salvat", until the next change.
let savedProfile = "";
// The save made the connection log in again with the new data.
let savedReconnected = false;
// The row asking whether to delete it.
let askingDelete = "";
// Why connecting a row's profile was refused, by id.
const connectErrors = {};

// ---- the list -----------------------------------------------------------------

function profileActive(p) {
  return p.id === state.profileId && state.status === "conectat";
}

function makeProfileRow(p) {
  const row = document.createElement("div");
  row.className = "item";
  row.innerHTML =
    '<div class="grow"><div class="name"></div><div class="muted small summary"></div>' +
    '<div class="ok saved" hidden></div><div class="err" hidden></div></div>' +
    '<span class="btns"><button type="button" data-act="connect"></button>' +
    '<button type="button" class="plain" data-act="edit"></button>' +
    '<button type="button" class="plain" data-act="delete"></button></span>' +
    '<div class="ask" hidden><p></p><button type="button" data-act="yes"></button> ' +
    '<button type="button" class="plain" data-act="no"></button></div>';
  row.addEventListener("click", (e) => {
    const b = e.target.closest("button[data-act]");
    if (b) profileAction(row.dataset.key, b.dataset.act);
  });
  return row;
}

function updateProfileRow(row, p) {
  const active = profileActive(p);
  setText(row.querySelector(".name"), p.name + (active ? " ✓" : ""));
  const flags = [];
  if (!p.hasSecret) flags.push('<span class="red">' + esc(tx("profileNoKey")) + "</span>");
  if (p.caDigestNew) flags.push('<span class="red">' + esc(tx("profileCaChanged")) + "</span>");
  setHTML(row.querySelector(".summary"),
    esc(tx("profileSummary", { mode: tx(p.mode === "DMR" ? "modeShortDmr" : "modeShortAnalog"), server: p.host + ":" + p.port })) +
    flags.map((f) => " · " + f).join(""));
  const connect = row.querySelector('[data-act="connect"]');
  setText(connect, tx(active ? "profileConnected" : "profileConnect"));
  connect.setAttribute("aria-label", tx(active ? "profileConnectedLabel" : "profileConnectLabel", { name: p.name }));
  const edit = row.querySelector('[data-act="edit"]');
  setText(edit, tx("profileEditButton"));
  edit.setAttribute("aria-label", tx("profileEditLabel", { name: p.name }));
  const del = row.querySelector('[data-act="delete"]');
  setText(del, tx("profileDelete"));
  del.setAttribute("aria-label", tx("profileDeleteLabel", { name: p.name }));
  showText(row.querySelector(".err"), connectErrors[p.id] || "");
  const saved = row.querySelector(".saved");
  showText(saved, p.id === savedProfile ? tx(savedReconnected ? "profileSavedReconnect" : "profileSaved") : "");
  saved.id = "saved-" + p.id;
  if (p.id === savedProfile) edit.setAttribute("aria-describedby", saved.id);
  else edit.removeAttribute("aria-describedby");
  const ask = row.querySelector(".ask");
  ask.hidden = p.id !== askingDelete;
  row.querySelector(".btns").hidden = p.id === askingDelete;
  setText(ask.querySelector("p"), tx("profileDeleteAsk", { name: p.name }));
  setText(ask.querySelector('[data-act="yes"]'), tx("confirmDelete"));
  setText(ask.querySelector('[data-act="no"]'), tx("cancel"));
}

function renderProfiles() {
  const box = $("profileList");
  let empty = $("profilesEmpty");
  if (!data.profiles.length) {
    if (!empty) {
      empty = document.createElement("div");
      empty.id = "profilesEmpty";
      empty.className = "muted";
      empty.tabIndex = -1;
      box.prepend(empty);
    }
    setText(empty, tx("profilesNone"));
  } else if (empty) {
    empty.remove();
  }
  syncRows(box, data.profiles, (p) => p.id, makeProfileRow, updateProfileRow);
}

function rowOf(id) {
  return Array.from($("profileList").querySelectorAll("[data-key]")).find((r) => r.dataset.key === id);
}

async function profileAction(id, act) {
  const p = data.profiles.find((x) => x.id === id);
  if (!p) return;
  if (act === "connect") {
    const answer = await connectProfile(p.id);
    connectErrors[p.id] = answer.error || "";
    renderProfiles();
  } else if (act === "edit") {
    editProfile(p);
  } else if (act === "delete") {
    askingDelete = id;
    renderProfiles();
    rowOf(id).querySelector('[data-act="no"]').focus();
  } else if (act === "no") {
    askingDelete = "";
    renderProfiles();
    rowOf(id).querySelector('[data-act="delete"]').focus();
  } else if (act === "yes") {
    const index = rowIndex($("profileList"), id);
    askingDelete = "";
    await api("/api/profile/delete?id=" + q(id));
    await loadData();
    focusAfterRemoval($("profileList"), index, '[data-act="delete"]', $("profilesEmpty") || $("pname"));
  }
}

// ---- the form -----------------------------------------------------------------

function editProfile(p) {
  profileChecks.forget();
  clearFieldErrors(profileFields);
  setText($("formTitle"), tx("profileEdit", { name: p.name }));
  $("pid").value = p.id || "";
  $("pname").value = p.name || "";
  $("pmode").value = p.mode === "DMR" ? "DMR" : "ANALOG";
  $("phost").value = p.host || "";
  $("pport").value = p.port || "";
  $("pidentity").value = p.identity || "";
  $("psecret").value = "";
  $("ptg").value = p.startTalkgroup || "";
  $("poptions").value = p.dmrOptions || "";
  $("pstatic").checked = !!p.staticTalkgroup;
  $("masterPicked").hidden = true;
  $("plocal").value = p.localHost || "";
  $("pemail").value = p.email || "";
  showCa(p);
  modeChanged();
  $("pname").focus();
  $("pname").scrollIntoView({ block: "center" });
}

// Labels and notes for the chosen mode: a DMR master wants a DMR ID (or the
// settings') and its hotspot password; a reflector a node name and its key.
function modeChanged() {
  const dmr = $("pmode").value === "DMR";
  setText($("lblIdentity"), tx(dmr ? "fieldDmrId" : "fieldNode"));
  setText($("lblSecret"), tx(dmr ? "fieldHotspotPassword" : "fieldAuthKey"));
  $("psecret").placeholder = $("pid").value ? tx(dmr ? "keepPassword" : "keepKey") : "";
  const settingsId = data.settings.dmrId || "";
  $("pidentity").placeholder = dmr ? settingsId : tx("sampleNode");
  setNote("pidentity", "noteIdentity", dmr ? tx(settingsId ? "noteDmrId" : "noteDmrIdNone", { id: settingsId }) : "");
  setNote("psecret", "noteSecret", dmr ? tx("notePassword") : "");
  $("localField").hidden = dmr;
  $("dmrOptionsField").hidden = !dmr;
  // Only a default port follows the mode; one the user typed stays.
  const port = $("pport").value.trim();
  if (port === "" || port === "5300" || port === "62031") $("pport").value = dmr ? "62031" : "5300";
}

// A note under a field, tied to it for assistive technology.
function setNote(inputId, noteId, text) {
  const input = $(inputId);
  showText($(noteId), text);
  const ids = (input.getAttribute("aria-describedby") || "").split(" ").filter((x) => x && x !== noteId);
  if (text) ids.push(noteId);
  if (ids.length) input.setAttribute("aria-describedby", ids.join(" "));
  else input.removeAttribute("aria-describedby");
}

function resetForm() {
  profileChecks.forget();
  clearFieldErrors(profileFields);
  setText($("formTitle"), tx("profileNew"));
  for (const id of ["pid", "pname", "phost", "pport", "pidentity", "psecret", "ptg", "poptions", "plocal", "pemail",
    "pMasterSearch"]) {
    $(id).value = "";
  }
  $("pstatic").checked = false;
  $("masterPicked").hidden = true;
  showCa(null);
  $("pmode").value = "ANALOG";
  modeChanged();
}

function profileBody() {
  const port = $("pport").value.trim();
  return {
    id: $("pid").value,
    name: $("pname").value.trim(),
    mode: $("pmode").value,
    host: $("phost").value.trim(),
    // As typed: the program says what is wrong with it.
    port: port === "" ? 0 : port,
    identity: $("pidentity").value.trim(),
    secret: $("psecret").value,
    startTalkgroup: $("ptg").value.trim(),
    dmrOptions: $("poptions").value.trim(),
    staticTalkgroup: $("pstatic").checked,
    localHost: $("plocal").value.trim(),
    email: $("pemail").value.trim(),
  };
}

async function saveProfile(e) {
  e.preventDefault();
  const answer = await api("/api/profile", profileBody());
  if (answer.error) {
    profileChecks.visitAll();
    const first = showFieldErrors(profileFields, answer, null) || $("pname");
    if (!answer.errors) setFieldError($("pname"), answer.error);
    first.focus();
    return;
  }
  savedProfile = answer.id || "";
  savedReconnected = !!answer.reconnected;
  resetForm();
  await loadData();
  const row = rowOf(savedProfile);
  if (row) {
    row.scrollIntoView({ block: "nearest" });
    row.querySelector('[data-act="edit"]').focus({ preventScroll: true });
  }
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
  const parts = { kept: shortDigest(kept), offered: shortDigest(offered) };
  setText($("caInfo"), offered ? tx(kept ? "caOfferedKept" : "caOffered", parts) : kept ? tx("caKept", parts) : "");
}

$("acceptCa").addEventListener("click", async () => {
  const id = $("pid").value;
  if (!id) return;
  await api("/api/profile/accept-ca?id=" + q(id));
  await loadData();
  showCa(data.profiles.find((x) => x.id === id) || null);
  $("caInfo").tabIndex = -1;
  $("caInfo").focus();
});

const profileChecks = checkWhileTyping($("profileForm"), profileFields, "/api/profile", profileBody);
$("pmode").addEventListener("change", modeChanged);
$("resetForm").addEventListener("click", () => {
  resetForm();
  $("pname").focus();
});
$("profileForm").addEventListener("submit", saveProfile);

onData(() => {
  renderProfiles();
  modeChanged();
});
onState((st, previous) => {
  if (st.profileId !== previous.profileId || st.status !== previous.status) renderProfiles();
});
// The confirmation stays until the user moves on. Looked at after the
// event: a row being removed also loses the focus.
$("profileList").addEventListener("focusout", () => {
  setTimeout(() => {
    if (!savedProfile || $("profileList").contains(document.activeElement)) return;
    savedProfile = "";
    renderProfiles();
  }, 0);
});
resetForm();
