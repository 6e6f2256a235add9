"use strict";

// The Jurnal tab: the session's log, newest line in view.

async function loadLog() {
  const box = $("logBox");
  let lines = await fetchJSON("/api/log");
  if (!Array.isArray(lines)) lines = [];
  // Follows new lines only when the newest one was in view.
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  setHTML(box, lines.length ? lines.map((l) => "<div>" + esc(l) + "</div>").join("")
    : '<span class="muted">' + esc(tx("logEmpty")) + "</span>");
  if (atEnd || !box.dataset.shown) box.scrollTop = box.scrollHeight;
  box.dataset.shown = "1";
}

onTab((id) => {
  if (id === "tab-log") {
    delete $("logBox").dataset.shown;
    loadLog();
  }
});
// The program gives the lines in the language chosen.
onLanguage(() => {
  if (currentTab() === "tab-log") loadLog();
});
// Log lines come with changes of the connection.
onState((st, previous) => {
  if (currentTab() === "tab-log" && (st.status !== previous.status || st.detail !== previous.detail)) loadLog();
});
