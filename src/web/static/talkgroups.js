"use strict";

// The Talkgroups tab: the list of talkgroups and the form that adds one.

const tgFields = { id: "newTgId", name: "newTgName" };

function makeTgRow(t) {
  const row = document.createElement("div");
  row.className = "item";
  row.innerHTML =
    '<div class="grow"><b class="id"></b> <span class="muted nm"></span></div>' +
    '<span class="btns"><button type="button" data-act="select"></button>' +
    '<button type="button" class="plain" data-act="delete"></button></span>';
  row.addEventListener("click", (e) => {
    const b = e.target.closest("button[data-act]");
    if (b) tgAction(row.dataset.key, b.dataset.act);
  });
  return row;
}

function updateTgRow(row, t) {
  const current = t.id === state.talkgroup && connectionView(state).live;
  const id = row.querySelector(".id");
  setText(id, t.id + (current ? " ✓" : ""));
  setText(row.querySelector(".nm"), t.name);
  const select = row.querySelector('[data-act="select"]');
  setText(select, tx("tgSelect"));
  select.setAttribute("aria-label", tx("tgSelectLabel", { id: t.id, name: t.name }));
  if (current) select.setAttribute("aria-current", "true");
  else select.removeAttribute("aria-current");
  const del = row.querySelector('[data-act="delete"]');
  setText(del, tx("tgDelete"));
  del.setAttribute("aria-label", tx("tgDeleteLabel", { id: t.id, name: t.name }));
}

function renderTgs() {
  syncRows($("tgList"), data.talkgroups, (t) => t.id, makeTgRow, updateTgRow);
}

async function tgAction(id, act) {
  if (act === "select") {
    const answer = await api("/api/talkgroup/select?id=" + q(id));
    showText($("tgError"), answer.error || "");
    return;
  }
  const index = rowIndex($("tgList"), id);
  await api("/api/talkgroup/delete?id=" + q(id));
  await loadData();
  focusAfterRemoval($("tgList"), index, '[data-act="delete"]', $("newTgId"));
}

function tgBody() {
  return { id: $("newTgId").value.trim(), name: $("newTgName").value.trim() };
}

// Adds the talkgroup; `rename` when the user said yes to a new name for a
// number already listed.
async function addTg(rename) {
  const body = tgBody();
  $("tgAdded").hidden = true;
  const answer = await api("/api/talkgroup" + (rename ? "?rename=1" : ""), body);
  if (answer.status === 409 && answer.confirm === "rename") {
    setText($("tgAskText"), tx("tgRenameAsk", { id: body.id, old: answer.name || "", name: body.name }));
    $("tgAsk").hidden = false;
    $("tgRename").focus();
    return;
  }
  $("tgAsk").hidden = true;
  if (answer.error) {
    tgChecks.visitAll();
    const first = showFieldErrors(tgFields, answer, null) || $("newTgId");
    if (!answer.errors) setFieldError($("newTgId"), answer.error);
    first.focus();
    return;
  }
  tgChecks.forget();
  clearFieldErrors(tgFields);
  $("newTgId").value = "";
  $("newTgName").value = "";
  await loadData();
  const row = Array.from($("tgList").children).find((r) => r.dataset.key === answer.id);
  if (row) row.scrollIntoView({ block: "nearest" });
  showText($("tgAdded"), tx("tgAdded", { id: answer.id || body.id }));
  $("newTgId").focus();
}

const tgChecks = checkWhileTyping($("tgForm"), tgFields, "/api/talkgroup", tgBody);
$("tgForm").addEventListener("submit", (e) => {
  e.preventDefault();
  addTg(false);
});
$("tgRename").addEventListener("click", () => addTg(true));
$("tgRenameCancel").addEventListener("click", () => {
  $("tgAsk").hidden = true;
  $("newTgName").focus();
});

onData(renderTgs);
onState((st, previous) => {
  if (st.talkgroup !== previous.talkgroup || st.status !== previous.status) renderTgs();
});
