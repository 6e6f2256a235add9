// The page's DMR network parts, as a person uses them: the master picker of
// the DMR profile form (search, networks, the user's own first, keyboard),
// the list's download, the master options and the static talkgroup, the
// private call on the Radio tab (pointer and keys), TG 9 as dial-a-TG, and
// how private calls and the server's voice are shown. axe over each.
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/dmr.test.mjs
//
// The real program runs in browser mode with a temporary HOME; the master
// list, the state and the requests that would reach a network are played by
// request interception.
import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  CONNECTED, IDLE, axeViolations, focused, newPage, playState, programForBlock, resetData, settle, skip, tab, waitRequests,
} from "./harness.mjs";

const MASTERS = [
  { name: "Acasa_Hotspot", network: "Acasa", id: 1, address: "192.168.1.20", password: "secret", port: 62031, own: true },
  { name: "BM_Romania_2261", network: "BM", id: 2261, address: "2261.master.brandmeister.network", password: "passw0rd", port: 62031, own: false },
  { name: "BM_Germany_2621", network: "BM", id: 2621, address: "2621.master.brandmeister.network", password: "passw0rd", port: 62031, own: false },
  { name: "FreeDMR_Romania", network: "FreeDMR", id: 2262, address: "freedmr.example.ro", password: "passw0rd", port: 62031, own: false },
  { name: "DMR+_IPSC2-Romania", network: "DMR+", id: 4000, address: "ipsc2-ro.example.net", password: "PASSWORD", port: 55555, own: false },
  { name: "TGIF_Network", network: "TGIF", id: 31665, address: "tgif.network", password: "passw0rd", port: 62031, own: false },
  { name: "SystemX", network: "", id: 1, address: "2001:db8::1", password: "s3cr3t", port: 62031, own: false },
];
const INFO = {
  count: 7, ownCount: 1, date: "03.01.2027 11:20", downloading: false, received: 0, total: 0, error: "",
  ownFile: "/home/yo3xyz/.corvimesh/DMR_Hosts_local.txt",
  rejected: [{ file: "DMR_Hosts_local.txt", count: 1, lines: [{ line: 4, reason: "câmpuri: 4 în loc de 5 (nume, ID, adresă, parolă, port)" }] }],
};

const json = (body) => ({ status: 200, contentType: "application/json", body: JSON.stringify(body) + "\n" });
const DMR = { ...CONNECTED, profile: "FreeDMR", mode: "DMR", talkgroup: "9" };

describe("DMR networks", { skip }, () => {
  let prog;
  let browser;

  programForBlock((p, b) => ([prog, browser] = [p, b]), { reset: true });

  // The list and its state as the test holds them in `play`.
  async function withMasters(page, play) {
    await page.route("**/api/masters", (route) => route.fulfill(json(play.masters)));
    await page.route("**/api/masters/info", (route) => route.fulfill(json(play.info())));
    await page.route("**/api/masters/download", (route) => {
      play.downloads = (play.downloads || 0) + 1;
      route.fulfill(json({ ok: true }));
    });
  }

  const options = (page) =>
    page.$$eval("#pMasterList optgroup", (gs) => gs.map((g) => [g.label, ...Array.from(g.children).map((o) => o.textContent)]));

  test("the master picker: networks, the user's own first, search and keys; a pick fills the form", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    const play = { masters: MASTERS, info: () => INFO };
    await withMasters(page, play);
    await tab(page, "Profiluri");
    assert.ok(await page.isHidden("#masterField"), "not for a reflector");
    await page.selectOption("#pmode", "DMR");
    await page.waitForFunction(() => $("pMasterList").options.length === 7);
    assert.deepEqual((await options(page)).map((g) => g[0]), ["Ale mele", "BM", "DMR+", "FreeDMR", "TGIF", "Altele"]);
    assert.deepEqual((await options(page))[1], ["BM", "BM_Romania_2261 · 2261.master.brandmeister.network:62031",
      "BM_Germany_2621 · 2621.master.brandmeister.network:62031"]);
    await page.waitForFunction(() => $("masterInfo").textContent !== "");
    assert.equal(await page.textContent("#masterInfo"), "mastere în listă: 7, ale tale: 1 · copie din 03.01.2027 11:20");
    assert.deepEqual(await page.$$eval("#masterRejected li", (ls) => ls.map((l) => l.textContent)),
      ["DMR_Hosts_local.txt: linii ignorate: 1", "linia 4: câmpuri: 4 în loc de 5 (nume, ID, adresă, parolă, port)"]);
    assert.match(await page.textContent("#masterNote"), /DMR_Hosts_local\.txt/);
    assert.deepEqual(await axeViolations(page), []);

    // By keyboard: type, Down into the list, Down again, and the form is filled.
    await page.focus("#pMasterSearch");
    await page.keyboard.type("romania");
    assert.equal(await page.textContent("#masterFound"), "mastere găsite: 3");
    assert.deepEqual((await options(page)).map((g) => g[0]), ["BM", "DMR+", "FreeDMR"]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "pMasterList");
    assert.equal(await page.inputValue("#phost"), "2261.master.brandmeister.network");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#phost"), "freedmr.example.ro");
    assert.equal(await page.inputValue("#pport"), "62031");
    assert.equal(await page.inputValue("#psecret"), "passw0rd");
    assert.equal(await page.inputValue("#pname"), "BM_Romania_2261", "a name the pick gave stays");
    assert.equal(await page.textContent("#masterPicked"), "Completat din listă: FreeDMR_Romania");

    // The pointer, on a group the search leaves; then an address typed by hand.
    await page.fill("#pMasterSearch", "ipsc");
    await page.selectOption("#pMasterList", { label: "DMR+_IPSC2-Romania · ipsc2-ro.example.net:55555" });
    assert.equal(await page.inputValue("#pport"), "55555");
    assert.equal(await page.inputValue("#psecret"), "PASSWORD");
    await page.fill("#phost", "10.0.0.5");
    assert.equal(await page.inputValue("#phost"), "10.0.0.5");
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });

  test("the list's download: progress, then the date of the new copy and the list read again", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    let step = 0;
    const infos = [
      { ...INFO, count: 1, date: "", rejected: null },
      { ...INFO, count: 1, date: "", rejected: null, downloading: true, received: 60000, total: 240000 },
      { ...INFO, rejected: null },
    ];
    const play = { masters: MASTERS.slice(0, 1), info: () => infos[Math.min(step, infos.length - 1)] };
    await withMasters(page, play);
    await tab(page, "Profiluri");
    await page.selectOption("#pmode", "DMR");
    await page.waitForFunction(() => $("masterInfo").textContent !== "");
    assert.equal(await page.textContent("#masterInfo"), "mastere ale tale: 1 · nicio copie a listei publice");
    assert.ok(await page.isHidden("#masterRejected"));

    step = 1;
    await page.focus("#masterDownload");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => !$("masterProgress").hidden);
    assert.equal(play.downloads, 1);
    assert.equal(await page.getAttribute("#masterDownload", "aria-disabled"), "true");
    assert.equal(await focused(page), "masterDownload", "the focus stays");
    assert.equal(await page.$eval("#masterProgress", (p) => p.value / p.max), 0.25);
    await page.keyboard.press("Enter");
    await settle(page);
    assert.equal(play.downloads, 1, "no second download while one runs");
    play.masters = MASTERS;
    step = 2;
    await page.waitForFunction(() => $("masterProgress").hidden, null, { timeout: 10000 });
    await page.waitForFunction(() => $("pMasterList").options.length === 7, null, { timeout: 10000 });
    assert.equal(await page.textContent("#masterInfo"), "mastere în listă: 7, ale tale: 1 · copie din 03.01.2027 11:20");
    await page.context().close();
  });

  test("master options and the static talkgroup: saved with the profile, shown again, checked by the program", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    await tab(page, "Profiluri");
    assert.ok(await page.isHidden("#dmrOptionsField"));
    await page.selectOption("#pmode", "DMR");
    await page.fill("#pname", "FreeDMR");
    await page.fill("#phost", "freedmr.example.ro");
    await page.fill("#pidentity", "2260001");
    await page.fill("#psecret", "passw0rd");
    await page.fill("#poptions", "TS2=91;LANG=ro_RO;Ș");
    await page.click("#saveProfile");
    await page.waitForFunction(() => $("poptions").getAttribute("aria-invalid") === "true");
    assert.match(await page.textContent("#poptions-err"), /^Opțiuni pentru master: opțiunile pot conține doar/);
    assert.equal(await focused(page), "poptions");

    await page.fill("#poptions", "VOICE=0;TIMER=10");
    await page.check("#pstatic");
    await page.click("#saveProfile");
    await waitRequests(page, "/api/profile", 2);
    const saved = (await (await page.request.get(prog.url + "api/data")).json()).profiles[0];
    assert.equal(saved.dmrOptions, "VOICE=0;TIMER=10");
    assert.equal(saved.staticTalkgroup, true);
    await page.getByRole("button", { name: "Editează „FreeDMR”" }).click();
    assert.equal(await page.inputValue("#poptions"), "VOICE=0;TIMER=10");
    assert.ok(await page.isChecked("#pstatic"));
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });

  test("a private call: held by pointer or keys, a short press dials; no number, no call", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    assert.ok(await page.isHidden("#privateCall"), "only while on DMR");
    await playState(page, { ...DMR, mode: "ANALOG" });
    assert.ok(await page.isHidden("#privateCall"));
    await playState(page, DMR);
    assert.ok(await page.isVisible("#privateCall"));
    // TG 9 is the dialled talkgroup's.
    assert.equal(await page.textContent("#tgName"), "Local · dial-a-TG");
    assert.deepEqual(await axeViolations(page), []);

    const priv = () => page.requests.filter((r) => r.startsWith("/api/ptt"));
    await page.click("#privCall");
    assert.match(await page.textContent("#privNumber-err"), /Scrie întâi numărul/);
    assert.equal(await focused(page), "privNumber");
    assert.deepEqual(priv(), []);

    await page.fill("#privNumber", "91");
    await page.locator("#privCall").scrollIntoViewIfNeeded();
    const box = await page.locator("#privCall").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await playState(page, { ...DMR, transmitting: true });
    assert.equal(await page.textContent("#privCall"), "Apel privat în emisie");
    assert.equal(await page.getAttribute("#privCall", "aria-pressed"), "true");
    assert.equal(await page.textContent("#pttHint"), "apel privat către 91 — eliberează ca să termini");
    await page.mouse.move(5, 5);  // released elsewhere still ends it
    await page.mouse.up();
    await playState(page, DMR);
    assert.deepEqual(await waitRequests(page, "/api/ptt", 2), ["/api/ptt?on=1&private=91", "/api/ptt?on=0"]);

    // Space and Enter on the button press and release it; the main button stays out of it.
    await page.fill("#privNumber", "4000");
    await page.focus("#privCall");
    for (const key of ["Space", "Enter"]) {
      await page.keyboard.down(key);
      await page.keyboard.up(key);
    }
    assert.deepEqual((await waitRequests(page, "/api/ptt", 6)).slice(2),
      ["/api/ptt?on=1&private=4000", "/api/ptt?on=0", "/api/ptt?on=1&private=4000", "/api/ptt?on=0"]);
    assert.equal(await focused(page), "privCall");
    await page.context().close();
  });

  test("a refused private call says why under the number", async () => {
    const page = await newPage(browser, prog.url, {
      state: DMR,
      answers: { ptt: { status: 400, body: { error: "apel privat: numărul trebuie să fie între 1 și 16777215" } } },
    });
    await page.fill("#privNumber", "99999999");
    await page.focus("#privCall");
    await page.keyboard.press("Space");
    await page.waitForFunction(() => $("privNumber").getAttribute("aria-invalid") === "true");
    assert.equal(await page.textContent("#privNumber-err"), "apel privat: numărul trebuie să fie între 1 și 16777215");
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });

  test("what is heard: a private call, a dialled talkgroup on TG 9, the server's voice", async () => {
    const heard = [
      { time: "14:03:01", talker: "5000", callsign: "", name: "", alias: "", talkgroup: "16777215", seconds: 4, active: false, private: false, server: true },
      { time: "14:02:10", talker: "2260042", callsign: "YO9AAA", name: "Maria", alias: "", talkgroup: "2260001", seconds: 6, active: false, private: true, server: false },
      { time: "14:01:00", talker: "2260077", callsign: "", name: "", alias: "", talkgroup: "9", seconds: 12, active: false, private: false, server: false },
    ];
    const page = await newPage(browser, prog.url, { state: DMR });
    await page.route("**/api/heard", (route) => route.fulfill(json(heard)));
    const talker = () => page.evaluate(() => $("talker").textContent.replace(/\s+/g, " ").trim());
    const station = { talkerCallsign: "YO9AAA", talkerName: "Maria", talker: "2260042" };
    const cases = [
      [{ ...DMR, ...station, callTalkgroup: "2260001", callPrivate: true }, "apel privat de la YO9AAA Maria 2260042"],
      [{ ...DMR, ...station, callTalkgroup: "9" }, "recepție de la YO9AAA Maria 2260042"],
      [{ ...DMR, ...station, talkgroup: "91", callTalkgroup: "9" }, "recepție de la YO9AAA Maria 2260042 pe TG 9"],
      [{ ...DMR, talker: "5000", callTalkgroup: "9", serverVoice: true }, "anunț al serverului pe TG 9"],
      [{ ...DMR, talker: "5000", callTalkgroup: "16777215", serverVoice: true }, "anunț al serverului, către toți"],
    ];
    for (const [st, want] of cases) {
      await playState(page, DMR);
      await playState(page, st);
      assert.equal(await talker(), want);
    }
    assert.equal(await page.textContent("#announceTalker"), "anunț al serverului");
    await page.waitForFunction(() => document.querySelectorAll("#heardList .heard").length === 3);
    const rows = await page.$$eval("#heardList .heard", (rs) => rs.map((r) => r.textContent.replace(/\s+/g, " ").trim()));
    assert.deepEqual(rows, ["14:03:01serverulTG 167772154 s", "14:02:10YO9AAA Maria 2260042privat6 s",
      "14:01:002260077TG 912 s"]);
    assert.deepEqual(await axeViolations(page), []);
    await page.context().close();
  });
});
