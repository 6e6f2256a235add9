// Who is talking, on the page: the talker's callsign and name, the
// last-heard list on the Radio tab and the DMR ID database in Setări.
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/callers.test.mjs
//   CORVIMESH_SCREENS=<folder>   also saves the Radio tab during and after a call
//
// The real program runs in browser mode with a temporary HOME; the state,
// the list and the database answers are played by request interception,
// so no call and no download really happen.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { programForBlock, screens, skip } from "./harness.mjs";

const CONNECTED = {
  status: "conectat", detail: "logat la master", profile: "BM România", profileId: "p1", mode: "DMR",
  talkgroup: "226", talker: "", transmitting: false, inLevel: 0, outLevel: 0,
  talkerCallsign: "", talkerName: "", talkerAlias: "",
};
const TALKING = { ...CONNECTED, talker: "2260001", talkerCallsign: "YO3XYZ", talkerName: "Ion", outLevel: 0.2 };

const EARLIER = [
  { time: "14:01:12", talker: "2260042", callsign: "YO9AAA", name: "Maria", alias: "", talkgroup: "226", seconds: 12.4, active: false },
  { time: "13:58:40", talker: "3100001", callsign: "", name: "", alias: "", talkgroup: "226", seconds: 75, active: false },
  { time: "13:55:03", talker: "2269999", callsign: "", name: "", alias: "YO7<b>X</b> Dan", talkgroup: "226", seconds: 4, active: false },
];
const DURING = [
  { time: "14:02:30", talker: "2260001", callsign: "YO3XYZ", name: "Ion", alias: "", talkgroup: "226", seconds: 3, active: true },
  ...EARLIER,
];
const AFTER = [{ ...DURING[0], seconds: 21.6, active: false }, ...EARLIER];

// ---- the page ---------------------------------------------------------------

const json = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify(body) + "\n" });

// A page whose event stream, /api/heard and /api/directory answer what the
// test holds in `play` at the time of each request.
async function playedPage(browser, url, play) {
  const context = await browser.newContext({ viewport: { width: 460, height: 900 } });
  const page = await context.newPage();
  page.requests = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/events") page.requests.push(u.pathname);
  });
  page.on("dialog", (d) => d.accept());
  await page.route("**/api/events", (route) =>
    route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      // The browser reconnects about once a second: each time with the newest state.
      body: "retry: 100\ndata: " + JSON.stringify(play.state) + "\n\n",
    }));
  if (play.heard !== undefined) await page.route("**/api/heard", (route) => route.fulfill(json(play.heard)));
  if (play.directory !== undefined) {
    await page.route("**/api/directory", (route) => route.fulfill(json(play.directory())));
    await page.route("**/api/directory/download", (route) => {
      play.downloads = (play.downloads || 0) + 1;
      route.fulfill(json({ ok: true }));
    });
  }
  await page.goto(url);
  return page;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.replace(/\s+/g, " ").trim());

async function shot(page, name) {
  if (!screens) return;
  fs.mkdirSync(screens, { recursive: true });
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(screens, name), fullPage: true });
}

// ---- tests --------------------------------------------------------------------

describe("who is talking", { skip }, () => {
  let prog;
  let browser;

  programForBlock((p, b) => ([prog, browser] = [p, b]));

  test("the real program: empty list, talker as a bare number, no copy of the database", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(prog.url);
    await page.waitForFunction(() => document.getElementById("status").textContent === "deconectat");
    await page.waitForFunction(() => document.getElementById("heardList").textContent === "nimeni încă");
    await page.getByRole("tab", { name: "Setări" }).click();
    await page.waitForFunction(() => document.getElementById("dbInfo").textContent !== "");
    assert.equal(await text(page, "#dbInfo"), "nicio copie a listei DMR ID");
    assert.ok(await page.isEnabled("#dbDownload"));
    assert.ok(!(await page.isVisible("#dbProgress")));
    await context.close();
  });

  test("during a call: callsign and name with the number beside them; then the list", async () => {
    const play = { state: TALKING, heard: DURING };
    const page = await playedPage(browser, prog.url, play);
    await page.waitForFunction(() => document.getElementById("talker").textContent.includes("YO3XYZ"));
    assert.equal(await text(page, "#talker"), "recepție de la YO3XYZ Ion 2260001");
    assert.equal(await text(page, "#talker b"), "YO3XYZ Ion");
    assert.equal(await text(page, "#talker .mono"), "2260001");
    await page.waitForFunction(() => document.querySelectorAll("#heardList .heard").length === 4);
    const rows = await page.$$eval("#heardList .heard", (rs) => rs.map((r) => r.textContent.replace(/\s+/g, " ").trim()));
    assert.deepEqual(rows, [
      "14:02:30YO3XYZ Ion 2260001TG 226acum",
      "14:01:12YO9AAA Maria 2260042TG 22612 s",
      "13:58:403100001TG 2261:15",
      "13:55:03YO7<b>X</b> Dan 2269999TG 2264 s",
    ]);
    // The alias is text, never markup.
    assert.equal(await page.locator("#heardList b b").count(), 0);
    assert.ok(await page.$eval("#heardList .heard", (r) => r.classList.contains("live")));
    await shot(page, "radio-in-timpul-apelului.png");

    // The call ends: the talker line empties and the list is read again.
    const before = page.requests.filter((r) => r === "/api/heard").length;
    play.state = CONNECTED;
    play.heard = AFTER;
    await page.unroute("**/api/heard");
    await page.route("**/api/heard", (route) => route.fulfill(json(play.heard)));
    await page.waitForFunction(() => document.getElementById("talker").textContent === "nimeni pe recepție", null,
                               { timeout: 10000 });
    await page.waitForFunction(() => !document.querySelector("#heardList .live"), null, { timeout: 10000 });
    assert.ok(page.requests.filter((r) => r === "/api/heard").length > before);
    assert.equal(await text(page, "#heardList .heard"), "14:02:30YO3XYZ Ion 2260001TG 22622 s");
    await shot(page, "radio-dupa-apel.png");
    await page.context().close();
  });

  test("an alias wins over the database; an unknown talker is its number alone", async () => {
    const play = { state: { ...TALKING, talkerAlias: "YO3XYZ Ion Popescu" }, heard: [] };
    const page = await playedPage(browser, prog.url, play);
    await page.waitForFunction(() => document.getElementById("talker").textContent.includes("Popescu"));
    assert.equal(await text(page, "#talker"), "recepție de la YO3XYZ Ion Popescu 2260001");

    play.state = { ...CONNECTED, talker: "2269999" };
    await page.waitForFunction(() => document.getElementById("talker").textContent.includes("2269999"), null,
                               { timeout: 10000 });
    assert.equal(await text(page, "#talker"), "recepție de la 2269999");
    assert.equal(await page.locator("#talker .mono").count(), 0);

    // On a reflector the talker notice carries the callsign itself.
    play.state = { ...CONNECTED, mode: "ANALOG", talker: "SM0ABC", talkerCallsign: "SM0ABC" };
    await page.waitForFunction(() => document.getElementById("talker").textContent.includes("SM0ABC"), null,
                               { timeout: 10000 });
    assert.equal(await text(page, "#talker"), "recepție de la SM0ABC");
    await page.context().close();
  });

  test("Setări: download button, progress bar, then the date of the copy", async () => {
    let step = 0;
    const answers = [
      { count: 0, date: "", downloading: false, received: 0, total: 0, error: "" },
      { count: 0, date: "", downloading: true, received: 4500000, total: 15000000, error: "" },
      { count: 0, date: "", downloading: true, received: 12000000, total: 15000000, error: "" },
      { count: 301234, date: "15.12.2026 14:03", downloading: false, received: 15000000, total: 15000000, error: "" },
    ];
    const play = { state: CONNECTED, heard: [], directory: () => answers[Math.min(step, answers.length - 1)] };
    const page = await playedPage(browser, prog.url, play);
    await page.getByRole("tab", { name: "Setări" }).click();
    await page.waitForFunction(() => document.getElementById("dbInfo").textContent !== "");
    assert.equal(await text(page, "#dbInfo"), "nicio copie a listei DMR ID");

    step = 1;
    await page.click("#dbDownload");
    await page.waitForFunction(() => !document.getElementById("dbProgress").hidden);
    assert.equal(play.downloads, 1);
    assert.ok(await page.isDisabled("#dbDownload"));
    assert.equal(await page.$eval("#dbProgress", (p) => p.value / p.max), 0.3);
    assert.equal(await text(page, "#dbProgressText"), "4,5 MB din 15,0 MB");
    step = 2;
    await page.waitForFunction(() => document.getElementById("dbProgressText").textContent.startsWith("12,0"));
    await shot(page, "setari-descarcare.png");
    step = 3;
    await page.waitForFunction(() => document.getElementById("dbProgress").hidden, null, { timeout: 10000 });
    assert.match(await text(page, "#dbInfo"), /^ID-uri în listă: 301.234 · copie din 15\.12\.2026 14:03$/);
    assert.ok(await page.isEnabled("#dbDownload"));
    await page.context().close();
  });

  test("Setări: a failed download says why", async () => {
    const play = {
      state: CONNECTED,
      directory: () => ({ count: 12, date: "01.12.2026 10:00", downloading: false, received: 0, total: 0,
        error: "descărcare eșuată: certificatul serverului nu este de încredere" }),
    };
    const page = await playedPage(browser, prog.url, play);
    await page.getByRole("tab", { name: "Setări" }).click();
    await page.waitForFunction(() => !document.getElementById("dbError").hidden);
    assert.equal(await text(page, "#dbError"), "descărcare eșuată: certificatul serverului nu este de încredere");
    assert.equal(await text(page, "#dbInfo"), "ID-uri în listă: 12 · copie din 01.12.2026 10:00");
    await page.context().close();
  });
});
