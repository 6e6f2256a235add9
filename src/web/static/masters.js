"use strict";

// The DMR master list in the profile form: a search, the masters grouped by
// network (the name's prefix: BM_, TGIF_, FreeDMR_, DMR+_…; the user's own
// first), and the public list's download. Picking one fills the server,
// the port and the password; an address typed by hand stays possible.

let masters = [];
let mastersLoaded = false;
let masterTimer = null;

// The groups in the order shown: the user's own, then the networks by
// name, then the names without a prefix.
function masterGroups(list) {
  const own = [];
  const byNetwork = new Map();
  const other = [];
  list.forEach((m, i) => {
    const entry = { m, i };
    if (m.own) own.push(entry);
    else if (m.network) {
      if (!byNetwork.has(m.network)) byNetwork.set(m.network, []);
      byNetwork.get(m.network).push(entry);
    } else other.push(entry);
  });
  const groups = [];
  if (own.length) groups.push({ label: tx("masterOwnGroup"), entries: own });
  for (const name of Array.from(byNetwork.keys()).sort((a, b) => a.localeCompare(b))) {
    groups.push({ label: name, entries: byNetwork.get(name) });
  }
  if (other.length) groups.push({ label: tx("masterOtherGroup"), entries: other });
  return groups;
}

function masterMatches(m, words) {
  const hay = (m.name + " " + m.address + " " + m.id).toLowerCase();
  return words.every((w) => hay.includes(w));
}

function renderMasterList() {
  const words = $("pMasterSearch").value.toLowerCase().split(/\s+/).filter(Boolean);
  const shown = masters.filter((m) => masterMatches(m, words));
  const html = masterGroups(shown).map((g) =>
    '<optgroup label="' + esc(g.label) + '">' +
    g.entries.map((e) => '<option value="' + masters.indexOf(e.m) + '">' +
      esc(tx("masterOption", { name: e.m.name, address: e.m.address, port: e.m.port })) + "</option>").join("") +
    "</optgroup>").join("");
  setHTML($("pMasterList"), html);
  setText($("masterFound"), words.length ? tx("masterFound", { count: shown.length }) : "");
}

// Fills the form from the list: the user sees what changed, and may still
// type over it.
function pickMaster() {
  const m = masters[Number($("pMasterList").value)];
  if (!m) return;
  $("phost").value = m.address;
  $("pport").value = String(m.port);
  if (m.password) $("psecret").value = m.password;
  if (!$("pname").value.trim()) $("pname").value = m.name;
  showText($("masterPicked"), tx("masterPicked", { name: m.name }));
}

async function loadMasters() {
  const list = await fetchJSON("/api/masters");
  masters = Array.isArray(list) ? list : [];
  mastersLoaded = true;
  renderMasterList();
}

function renderRejected(rejected) {
  const box = $("masterRejected");
  const items = [];
  for (const f of Array.isArray(rejected) ? rejected : []) {
    items.push("<li>" + esc(tx("masterRejected", { file: f.file, count: f.count })) + "</li>");
    for (const l of Array.isArray(f.lines) ? f.lines : []) {
      items.push("<li>" + esc(tx("masterRejectedLine", { line: l.line, reason: l.reason })) + "</li>");
    }
  }
  setHTML(box, items.join(""));
  box.hidden = !items.length;
}

async function loadMasterInfo() {
  const d = asObject(await fetchJSON("/api/masters/info"));
  const count = d.count || 0;
  const own = d.ownCount || 0;
  let info;
  if (d.date) info = own ? tx("masterInfoOwn", { count, own, date: d.date }) : tx("masterInfo", { count, date: d.date });
  else info = own ? tx("masterNoneOwn", { own }) : tx("masterNone");
  setText($("masterInfo"), info);
  setText($("masterNote"), tx("masterNote", { file: d.ownFile || "DMR_Hosts_local.txt" }));
  showText($("masterError"), d.error || "");
  renderRejected(d.rejected);
  const bar = $("masterProgress");
  bar.hidden = !d.downloading;
  $("masterProgressText").hidden = !d.downloading;
  if (d.downloading) {
    if (d.total > 0) {
      bar.max = d.total;
      bar.value = d.received || 0;
    } else {
      bar.removeAttribute("value");
    }
    setText($("masterProgressText"), d.total > 0
      ? tx("dbProgressOf", { received: megabytes(d.received || 0), total: megabytes(d.total) })
      : tx("dbProgress", { received: megabytes(d.received || 0) }));
  }
  // Not disabled: a disabled button would drop the keyboard focus.
  const wasDownloading = $("masterDownload").getAttribute("aria-disabled") === "true";
  $("masterDownload").setAttribute("aria-disabled", d.downloading ? "true" : "false");
  clearTimeout(masterTimer);
  if (d.downloading) masterTimer = setTimeout(loadMasterInfo, 400);
  else if (wasDownloading) loadMasters();
}

// The picker belongs to DMR profiles.
function showMasterField() {
  const dmr = $("pmode").value === "DMR";
  $("masterField").hidden = !dmr;
  if (dmr && !mastersLoaded) {
    loadMasters();
    loadMasterInfo();
  }
}

$("pMasterSearch").addEventListener("input", renderMasterList);
// Down from the search goes into the list.
$("pMasterSearch").addEventListener("keydown", (e) => {
  if (e.key !== "ArrowDown" || !$("pMasterList").options.length) return;
  e.preventDefault();
  $("pMasterList").focus();
  if ($("pMasterList").selectedIndex < 0) {
    $("pMasterList").selectedIndex = 0;
    pickMaster();
  }
});
$("pMasterList").addEventListener("change", pickMaster);
$("masterDownload").addEventListener("click", async () => {
  if ($("masterDownload").getAttribute("aria-disabled") === "true") return;
  $("masterDownload").setAttribute("aria-disabled", "true");
  const answer = await api("/api/masters/download");
  if (answer.error) showText($("masterError"), answer.error);
  loadMasterInfo();
});
$("pmode").addEventListener("change", showMasterField);
onTab((id) => {
  if (id === "tab-profiles") {
    mastersLoaded = false;
    showMasterField();
  }
});
onData(showMasterField);
// The list's state comes from the program, in the language chosen.
onLanguage(() => {
  if (currentTab() === "tab-profiles") loadMasterInfo();
});
