"use strict";

// The Setări tab: the language, the DMR identity and the settings' own DMR
// master, the latching push-to-talk, and the sound devices and levels.

const settingsFields = { callsign: "sCallsign", dmrId: "sDmrId", hotspotSuffix: "sSuffix", dmrMaster: "sMaster",
  dmrPassword: "sPassword" };

function settingsBody() {
  return {
    callsign: $("sCallsign").value.trim(),
    dmrId: $("sDmrId").value.trim(),
    hotspotSuffix: $("sSuffix").value.trim(),
    dmrMaster: $("sMaster").value.trim(),
    dmrPassword: $("sPassword").value,
  };
}

function renderSettings() {
  const s = data.settings;
  // A form being edited keeps what the user typed.
  if (!$("settingsForm").contains(document.activeElement)) {
    $("sCallsign").value = s.callsign || "";
    $("sDmrId").value = s.dmrId || "";
    $("sSuffix").value = s.hotspotSuffix || "01";
    $("sMaster").value = s.dmrMaster || "";
  }
  $("sPassword").placeholder = s.hasDmrPassword ? tx("keepPassword") : "";
  $("sPttToggle").checked = !!s.pttToggle;
  $("sLanguage").value = s.language || language;
  setHTML($("dataPathLine"), txHTML("dataPath", { path: "<code>" + esc(data.path) + "</code>" }));
}

async function saveSettings(e) {
  e.preventDefault();
  $("settingsSaved").hidden = true;
  const answer = await api("/api/settings", settingsBody());
  if (answer.error) {
    settingsChecks.visitAll();
    const first = showFieldErrors(settingsFields, answer, null) || $("sCallsign");
    if (!answer.errors) setFieldError($("sCallsign"), answer.error);
    first.focus();
    return;
  }
  settingsChecks.forget();
  clearFieldErrors(settingsFields);
  $("sPassword").value = "";
  await loadData();
  setText($("settingsSaved"), tx(answer.reconnected ? "settingsSavedReconnect" : "settingsSaved"));
  $("settingsSaved").hidden = false;
}

const settingsChecks = checkWhileTyping($("settingsForm"), settingsFields, "/api/settings", settingsBody);
$("settingsForm").addEventListener("submit", saveSettings);

// The language applies at once, here and in every other window.
$("sLanguage").addEventListener("change", async () => {
  const chosen = $("sLanguage").value;
  const answer = await api("/api/settings", { language: chosen });
  showText($("sLanguageErr"), answer.error || "");
  if (!answer.error) setLanguage(chosen);
  await loadData();
});

// The latching mode is a stored setting: every push-to-talk source follows it.
$("sPttToggle").addEventListener("change", async () => {
  const answer = await api("/api/settings", { pttToggle: $("sPttToggle").checked });
  showText($("sPttToggleErr"), answer.error || "");
  await loadData();
});

// ---- sound ----------------------------------------------------------------

let devices = { inputs: [], outputs: [] };

function dbText(v) {
  const n = Number(v) || 0;
  return (n > 0 ? "+" : "") + n + " dB";
}

// Each device is kept by its key and shown by its name. "implicit" is the
// system's default device; a chosen device that is not there now stays
// listed (by its key), so the choice is not lost while it is unplugged.
function fillDevices(el, list, chosen) {
  const shown = list.slice();
  if (chosen && !shown.some((d) => d.key === chosen)) shown.push({ key: chosen, name: chosen });
  setHTML(el, '<option value="">' + esc(tx("deviceDefault")) + "</option>" +
    shown.map((d) => '<option value="' + esc(d.key) + '">' + esc(d.name) + "</option>").join(""));
  el.value = chosen || "";
}

function deviceList(v) {
  if (!Array.isArray(v)) return [];
  return v.map(asObject).filter((d) => typeof d.key === "string" && d.key !== "")
    .map((d) => ({ key: d.key, name: typeof d.name === "string" && d.name !== "" ? d.name : d.key }));
}

function renderLevelLabels() {
  setText($("sVolumeLabel"), tx("fieldVolume", { db: dbText($("sVolume").value) }));
  setText($("sMicGainLabel"), tx("fieldMicGain", { db: dbText($("sMicGain").value) }));
}

function renderAudio() {
  const s = data.settings;
  fillDevices($("sInput"), devices.inputs, s.inputDevice || "");
  fillDevices($("sOutput"), devices.outputs, s.outputDevice || "");
  $("sVolume").value = s.volumeDb ?? 0;
  $("sMicGain").value = s.micGainDb ?? 6;
  renderLevelLabels();
  $("sNoise").checked = s.noiseSuppression !== false;
}

async function loadDevices() {
  const d = asObject(await fetchJSON("/api/devices"));
  devices = { inputs: deviceList(d.inputs), outputs: deviceList(d.outputs) };
  renderAudio();
}

async function saveAudio() {
  const answer = await api("/api/audio", {
    inputDevice: $("sInput").value,
    outputDevice: $("sOutput").value,
    volumeDb: Number($("sVolume").value),
    micGainDb: Number($("sMicGain").value),
    noiseSuppression: $("sNoise").checked,
  });
  showText($("audioErr"), answer.error || "");
  await loadData();
}

for (const id of ["sInput", "sOutput", "sVolume", "sMicGain", "sNoise"]) $(id).addEventListener("change", saveAudio);
$("sVolume").addEventListener("input", renderLevelLabels);
$("sMicGain").addEventListener("input", renderLevelLabels);

onData(() => {
  renderSettings();
  renderAudio();
});
window.addEventListener("DOMContentLoaded", loadDevices);
// A headset plugged in since shows up when the tab is opened again.
onTab((id) => {
  if (id === "tab-settings") loadDevices();
});
