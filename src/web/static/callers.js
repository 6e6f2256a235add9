"use strict";

// Who is talking: the talker's callsign and name, the last-heard list and
// the DMR ID database in the settings.

let heardKey = null;
let directoryTimer = null;

// "YO3XYZ Ion" from the talker alias, else from the database; "" when
// neither knows the talker.
function callerLabel(c) {
  if (c.alias) return c.alias;
  return [c.callsign, c.name].filter(Boolean).join(" ");
}

// The label with the talker's number (or reflector callsign) beside it.
function callerHTML(c) {
  const label = callerLabel(c);
  if (!label) return "<b>" + esc(c.talker) + "</b>";
  if (label === c.talker) return "<b>" + esc(label) + "</b>";
  return "<b>" + esc(label) + '</b> <span class="muted mono">' + esc(c.talker) + "</span>";
}

// The talker line: who, and how the call comes when that is news — a
// private call, another talkgroup than the one picked (a dialled one on
// TG 9), or the server's own voice.
function talkerLine(st) {
  if (!st.talker) return esc(tx("noTalker"));
  if (st.serverVoice) {
    return esc(st.callTalkgroup === "16777215" ? tx("talkerServerAll") : tx("talkerServer", { tg: st.callTalkgroup || st.talkgroup }));
  }
  const who = callerHTML({ talker: st.talker, alias: st.talkerAlias, callsign: st.talkerCallsign, name: st.talkerName });
  if (st.callPrivate) return txHTML("talkerPrivate", { who });
  if (st.callTalkgroup && st.callTalkgroup !== st.talkgroup) return txHTML("talkerFromOn", { who, tg: esc(st.callTalkgroup) });
  return txHTML("talkerFrom", { who });
}

function renderTalker(st) {
  const box = $("talker");
  setHTML(box, talkerLine(st));
  // A call began or ended, or its talker got a name: the list changed.
  const key = [st.talker, st.talkerAlias, st.talkerCallsign].join("|");
  if (key !== heardKey) {
    heardKey = key;
    loadHeard();
  }
}

function duration(s) {
  s = Math.max(0, Math.round(s || 0));
  return s < 60 ? s + " s" : Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

async function loadHeard() {
  let calls = await fetchJSON("/api/heard");
  if (!Array.isArray(calls)) calls = [];
  const box = $("heardList");
  if (!calls.length) {
    setHTML(box, '<div class="muted">' + esc(tx("heardNone")) + "</div>");
    return;
  }
  setHTML(
    box,
    calls
      .map(
        (c) =>
          '<div class="heard' + (c.active ? " live" : "") + '">' +
          '<span class="mono muted">' + esc(c.time) + "</span>" +
          '<span class="grow">' + (c.server ? "<b>" + esc(tx("heardServer")) + "</b>" : callerHTML(c)) + "</span>" +
          '<span class="mono">' + esc(c.private ? tx("heardPrivate") : c.talkgroup ? tx("heardTalkgroup", { id: c.talkgroup }) : "") + "</span>" +
          '<span class="mono muted">' + esc(c.active ? tx("heardNow") : duration(c.seconds)) + "</span></div>"
      )
      .join("")
  );
}

function megabytes(n) {
  return (n / 1e6).toLocaleString(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + " MB";
}

async function loadDirectory() {
  const d = asObject(await fetchJSON("/api/directory"));
  const count = d.count || 0;
  setText($("dbInfo"), count ? tx("dbCount", { count: count.toLocaleString(language), date: d.date || "?" }) : tx("dbNone"));
  showText($("dbError"), d.error || "");
  const bar = $("dbProgress");
  bar.hidden = !d.downloading;
  $("dbProgressText").hidden = !d.downloading;
  if (d.downloading) {
    if (d.total > 0) {
      bar.max = d.total;
      bar.value = d.received || 0;
    } else {
      bar.removeAttribute("value");  // size unknown: an indeterminate bar
    }
    setText($("dbProgressText"), d.total > 0
      ? tx("dbProgressOf", { received: megabytes(d.received || 0), total: megabytes(d.total) })
      : tx("dbProgress", { received: megabytes(d.received || 0) }));
  }
  // Not disabled: a disabled button would drop the keyboard focus.
  $("dbDownload").setAttribute("aria-disabled", d.downloading ? "true" : "false");
  clearTimeout(directoryTimer);
  if (d.downloading) directoryTimer = setTimeout(loadDirectory, 400);
}

$("dbDownload").addEventListener("click", async () => {
  if ($("dbDownload").getAttribute("aria-disabled") === "true") return;
  $("dbDownload").setAttribute("aria-disabled", "true");
  const answer = await api("/api/directory/download");
  if (answer.error) showText($("dbError"), answer.error);
  loadDirectory();
});
onTab((id) => {
  if (id === "tab-settings") loadDirectory();
});
onLanguage(() => {
  loadHeard();
  if (currentTab() === "tab-settings") loadDirectory();
});
