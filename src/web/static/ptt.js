"use strict";

// Setări → Emisie, beyond the latching switch: the key (chosen by pressing
// it), whether it works in every window and why not, the serial port and
// its line, the USB adapter and its button, VOX and the tones. Each change
// is applied at once. Loaded after app.js, radio.js and settings.js, whose
// helpers ($, esc, tx, api, fetchJSON, onData, pttDown, pttUp, focusIsFree)
// it uses.

let pttInputs = { keys: [], serialPorts: [], hidAdapters: [] };
let pttCapturing = false;
let pttOnlyModifier = "";  // a modifier pressed alone while capturing

const pttModifierCodes = ["ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight",
                          "MetaLeft", "MetaRight", "OSLeft", "OSRight"];

function pttSettings() {
  return asObject(data.settings);
}

// 1500 ms as "1,5" (in English "1.5").
function seconds(ms) {
  return (Number(ms) / 1000).toLocaleString(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}

// "Ctrl+Alt+T" from a key event, or null for a key that cannot be chosen.
function chordOf(e, code) {
  const key = pttInputs.keys.find((k) => k.code === code);
  if (!key) return null;
  const mods = [];
  if (e.ctrlKey && code !== "ControlRight") mods.push("Ctrl");
  if (e.altKey) mods.push("Alt");
  if (e.shiftKey) mods.push("Shift");
  if (e.metaKey) mods.push("Super");
  return mods.concat([key.name]).join("+");
}

async function savePtt(fields) {
  const answer = await api("/api/inputs/settings", fields);
  showText($("pttErr"), answer.error || "");
  await loadData();
  await loadPttInputs();
}

function optionsHTML(list, chosen) {
  let html = '<option value="">' + esc(tx("pttNone")) + "</option>";
  let found = !chosen;
  for (const item of list) {
    found = found || item.value === chosen;
    html += '<option value="' + esc(item.value) + '"' + (item.value === chosen ? " selected" : "") + ">" +
            esc(item.label) + "</option>";
  }
  if (!found) {
    html += '<option value="' + esc(chosen) + '" selected>' + esc(tx("pttAbsent", { name: chosen })) + "</option>";
  }
  return html;
}

function renderPttInputs() {
  const s = pttSettings();
  if (!pttCapturing) $("pttKeyBtn").textContent = s.pttKey || tx("pttNoKey");
  $("pttKeyClear").disabled = !s.pttKey;
  const why = pttInputs.keyProblem || (pttInputs.keyGlobal ? "" : pttInputs.keyGlobalWhy);
  showText($("pttKeyWhere"), !s.pttKey ? "" : why ? tx("pttKeyFocusOnly", { why }) : tx("pttKeyGlobal"));
  $("pttSwallow").checked = !!s.pttKeySwallow;

  const ports = pttInputs.serialPorts.map((p) => ({
    value: p.name, label: p.description ? p.name + " — " + p.description : p.name }));
  setHTML($("pttSerialPort"), optionsHTML(ports, s.pttSerialPort || ""));
  $("pttSerialLine").value = s.pttSerialLine || "CTS";
  $("pttSerialLine").disabled = !s.pttSerialPort;
  showText($("pttSerialProblem"), s.pttSerialPort ? pttInputs.serialProblem : "");

  const adapters = pttInputs.hidAdapters.map((a) => ({ value: a.id, label: a.name || a.id }));
  setHTML($("pttHid"), optionsHTML(adapters, s.pttHidAdapter || ""));
  $("pttHidInputs").value = String(s.pttHidInputs || 15);
  $("pttHidInputs").disabled = !s.pttHidAdapter;
  showText($("pttHidProblem"), s.pttHidAdapter ? pttInputs.hidProblem : "");

  $("pttVox").checked = !!s.vox;
  const threshold = s.voxThresholdDb === undefined ? -35 : s.voxThresholdDb;
  const hang = s.voxHangMs === undefined ? 1000 : s.voxHangMs;
  // A slider being moved keeps where the user has it.
  if (document.activeElement !== $("pttVoxThreshold")) {
    $("pttVoxThreshold").value = threshold;
    $("pttVoxThresholdVal").textContent = tx("fieldVoxThreshold", { db: threshold });
  }
  if (document.activeElement !== $("pttVoxHang")) {
    $("pttVoxHang").value = hang;
    $("pttVoxHangVal").textContent = tx("fieldVoxHang", { s: seconds(hang) });
  }
  for (const id of ["pttVoxThreshold", "pttVoxHang"]) $(id).disabled = !s.vox;
  $("pttTones").checked = !!s.pttTones;
}

async function loadPttInputs() {
  const answer = asObject(await fetchJSON("/api/inputs"));
  pttInputs = {
    keys: Array.isArray(answer.keys) ? answer.keys : [],
    serialPorts: Array.isArray(answer.serialPorts) ? answer.serialPorts : [],
    hidAdapters: Array.isArray(answer.hidAdapters) ? answer.hidAdapters : [],
    keyGlobal: !!answer.keyGlobal,
    keyGlobalWhy: answer.keyGlobalWhy || "",
    keyProblem: answer.keyProblem || "",
    serialProblem: answer.serialProblem || "",
    hidProblem: answer.hidProblem || "",
  };
  renderPttInputs();
}

function stopCapture() {
  pttCapturing = false;
  pttOnlyModifier = "";
  renderPttInputs();
}

$("pttKeyBtn").addEventListener("click", () => {
  pttCapturing = true;
  pttOnlyModifier = "";
  $("pttKeyBtn").textContent = tx("pttKeyPress");
});
$("pttKeyBtn").addEventListener("blur", () => { if (pttCapturing) stopCapture(); });
// The button goes disabled with no key: the focus moves on to the key's own.
$("pttKeyClear").addEventListener("click", () => {
  $("pttKeyBtn").focus();
  savePtt({ pttKey: "" });
});

// While capturing, the first key that is not a modifier, with the modifiers
// held, is the choice; a right Ctrl pressed and let go alone is one too.
window.addEventListener("keydown", (e) => {
  if (!pttCapturing) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.repeat) return;
  if (e.code === "Escape") return stopCapture();
  if (pttModifierCodes.includes(e.code)) {
    pttOnlyModifier = e.code;
    return;
  }
  pttOnlyModifier = "";
  const chord = chordOf(e, e.code);
  if (!chord) {
    $("pttKeyBtn").textContent = tx("pttKeyNotChoosable");
    return;
  }
  pttCapturing = false;
  savePtt({ pttKey: chord });
}, true);
window.addEventListener("keyup", (e) => {
  if (!pttCapturing) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.code === "ControlRight" && pttOnlyModifier === "ControlRight") {
    pttCapturing = false;
    savePtt({ pttKey: chordOf(e, e.code) });
  }
}, true);

// Where the key cannot be had in every window, the page takes it while it
// has focus, as it does the space bar.
function pageHoldsKey() {
  const s = pttSettings();
  return !!s.pttKey && (!pttInputs.keyGlobal || !!pttInputs.keyProblem);
}
function isChosenKey(e) {
  const s = pttSettings();
  const key = String(s.pttKey || "").split("+").pop();
  const info = pttInputs.keys.find((k) => k.name === key);
  return !!info && info.code === e.code;
}
window.addEventListener("keydown", (e) => {
  if (pttCapturing || !pageHoldsKey() || !isChosenKey(e) || !focusIsFree()) return;
  if (chordOf(e, e.code) !== pttSettings().pttKey) return;
  e.preventDefault();
  if (!e.repeat) pttDown();
});
window.addEventListener("keyup", (e) => {
  if (pttCapturing || !pageHoldsKey() || !isChosenKey(e)) return;
  pttUp();
});

$("pttSwallow").addEventListener("change", (e) => savePtt({ pttKeySwallow: e.target.checked }));
$("pttSerialPort").addEventListener("change", (e) => savePtt({ pttSerialPort: e.target.value }));
$("pttSerialLine").addEventListener("change", (e) => savePtt({ pttSerialLine: e.target.value }));
$("pttHid").addEventListener("change", (e) => savePtt({ pttHidAdapter: e.target.value }));
$("pttHidInputs").addEventListener("change", (e) => savePtt({ pttHidInputs: Number(e.target.value) }));
$("pttVox").addEventListener("change", (e) => savePtt({ vox: e.target.checked }));
$("pttVoxThreshold").addEventListener("input", (e) => {
  $("pttVoxThresholdVal").textContent = tx("fieldVoxThreshold", { db: e.target.value });
});
$("pttVoxThreshold").addEventListener("change", (e) => savePtt({ voxThresholdDb: Number(e.target.value) }));
$("pttVoxHang").addEventListener("input", (e) => {
  $("pttVoxHangVal").textContent = tx("fieldVoxHang", { s: seconds(e.target.value) });
});
$("pttVoxHang").addEventListener("change", (e) => savePtt({ voxHangMs: Number(e.target.value) }));
$("pttTones").addEventListener("change", (e) => savePtt({ pttTones: e.target.checked }));

onData(renderPttInputs);
window.addEventListener("DOMContentLoaded", loadPttInputs);
// Why a source does not work comes from the program, in the language chosen.
onLanguage(loadPttInputs);
// Ports and adapters come and go: the list follows while Setări is open.
setInterval(() => {
  if (!document.hidden && $("transmitCard").offsetParent !== null) loadPttInputs();
}, 3000);
