// The connection as the Radio tab tells it, in Debian's chromium against the
// real program: every step in words with its limit, the over the network
// cuts, what a saved change does, nothing left after Disconnect.
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/connection.test.mjs
//
// The real session connects to a loopback port that refuses datagrams (no
// test reaches a network); states it cannot reach that way (logged in, an
// over cut) are played to the page as the session words them.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";

import {
  CONNECTED, IDLE, newPage, openBrowser, playState, resetData, settle, skip, startProgram, stopProgram, tab,
  waitRequests,
} from "./harness.mjs";

// A loopback UDP port held so that nothing else takes it, yet refusing:
// connected elsewhere, it takes no datagram from us.
async function refusingPort() {
  const s = dgram.createSocket("udp4");
  s.on("error", () => {});
  await new Promise((resolve) => s.bind(0, "127.0.0.1", resolve));
  const port = s.address().port;
  await new Promise((resolve, reject) => s.connect(port === 9 ? 10 : 9, "127.0.0.1", (e) => (e ? reject(e) : resolve())));
  return { port, close: () => s.close() };
}

// What the header, the card, the push-to-talk hint and the cut line say.
function look(page) {
  return page.evaluate(() => ({
    header: $("status").textContent, card: $("rState").textContent, hint: $("pttHint").textContent,
    cut: $("pttCut").hidden ? "" : $("pttCut").textContent, error: $("rError").hidden ? "" : $("rError").textContent,
    label: $("tgLabel").textContent, name: $("tgName").textContent, pressed: $("ptt").getAttribute("aria-pressed"),
    meter: $("meter").style.width, describedBy: $("ptt").getAttribute("aria-describedby"),
  }));
}

describe("connection", { skip }, () => {
  let prog;
  let browser;
  const ports = [];

  before(async () => {
    prog = await startProgram();
    browser = await openBrowser();
    for (let i = 0; i < 3; i++) ports.push(await refusingPort());
  });
  after(async () => {
    if (browser) await browser.close();
    await stopProgram(prog);
    for (const p of ports) p.close();
  });

  const apiState = async (page) => (await page.request.get(prog.url + "api/state")).json();
  const log = async (page) => (await page.request.get(prog.url + "api/log")).json();
  async function headerIs(page, text) {
    await page.waitForFunction((t) => $("status").textContent === t, text, { timeout: 10000 });
  }

  test("a real connection: its words, host:port in the log, a saved change applied at once, nothing left after", async () => {
    const [first, second, third] = ports.map((p) => p.port);
    const page = await newPage(browser, prog.url);
    await resetData(page.request, prog.url);
    const res = await page.request.post(prog.url + "api/profile", {
      data: { id: "p1", name: "Acasă", mode: "DMR", host: "127.0.0.1", port: first, identity: "2260001", secret: "parola", startTalkgroup: "226" },
    });
    assert.equal(res.status(), 200, await res.text());
    await page.evaluate(() => loadData());
    await page.selectOption("#rProfile", "p1");
    await page.click("#connect");

    // The address refuses: the attempt fails at once and the back-off says so,
    // in the header, on the card and in the hint alike.
    const refused = (port) => `conectare · reconectare în 1 s (adresa 127.0.0.1:${port} refuză conexiunea)`;
    await headerIs(page, refused(first));
    let seen = await look(page);
    assert.equal(seen.card, refused(first));
    assert.equal(seen.hint, "indisponibil — se conectează");
    assert.equal(seen.label, "TG 226");
    assert.equal(await page.textContent("#connect"), "Deconectează");
    assert.ok((await log(page)).some((l) => l.endsWith(`  conectare la 127.0.0.1:${first}`)));

    // The port changed while connecting: a new log-in now, and the page says so.
    await tab(page, "Profiluri");
    await page.getByRole("button", { name: "Editează „Acasă”" }).click();
    await page.fill("#pport", String(second));
    await page.click("#saveProfile");
    await page.locator("#profileList .item", { hasText: "Profil salvat — conexiunea se reface cu datele noi" }).waitFor();
    await headerIs(page, refused(second));
    assert.ok((await log(page)).some((l) => l.endsWith(`  datele conexiunii s-au schimbat: conectare la 127.0.0.1:${second}`)));
    // A change the connection does not use is saved and nothing more.
    await page.getByRole("button", { name: "Editează „Acasă”" }).click();
    await page.fill("#ptg", "91");
    await page.click("#saveProfile");
    await page.locator("#profileList .item", { hasText: "Profil salvat" }).waitFor();
    assert.equal(await page.locator("#profileList .item", { hasText: "conexiunea se reface" }).count(), 0);

    // Disconnect: no label of the connection is left, in the state either.
    await tab(page, "Radio");
    await page.click("#connect");
    await headerIs(page, "deconectat");
    seen = await look(page);
    assert.deepEqual([seen.card, seen.hint, seen.label, seen.name], ["deconectat", "indisponibil — neconectat", "—", "neconectat"]);
    const st = await apiState(page);
    assert.deepEqual([st.profile, st.profileId, st.mode, st.talkgroup, st.detail], ["", "", "", "", ""]);

    // The settings' DMR master, changed in Setări while it is in use.
    await page.request.post(prog.url + "api/settings", {
      data: { dmrId: "2260001", dmrPassword: "parola", dmrMaster: `127.0.0.1:${second}` },
    });
    await page.evaluate(() => loadData());
    await page.selectOption("#rProfile", "dmr-setari");
    await page.click("#connect");
    await headerIs(page, refused(second));
    await tab(page, "Setări");
    await page.fill("#sMaster", `127.0.0.1:${third}`);
    await page.click("#settingsForm button[type=submit]");
    await page.waitForFunction(() => !$("settingsSaved").hidden);
    assert.equal(await page.textContent("#settingsSaved"), "Setări salvate — conexiunea se reface cu datele noi");
    await headerIs(page, refused(third));
    // The same in English, the connection going on.
    await page.request.post(prog.url + "api/settings", { data: { language: "en" } });
    const english = new RegExp(`^connecting · reconnecting in \\d+ s \\(the address 127\\.0\\.0\\.1:${third} refuses the connection\\)$`);
    await page.waitForFunction((re) => new RegExp(re).test($("status").textContent), english.source, { timeout: 10000 });
    await page.request.post(prog.url + "api/settings", { data: { language: "ro" } });
    await page.request.post(prog.url + "api/disconnect");
    await headerIs(page, "deconectat");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("an over the connection cuts: said on the card until the next press, the meter at rest, a new press needed", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    const cutText = "emisie întreruptă de conexiune (masterul se închide); apasă din nou ca să vorbești";
    const relogin = "reautentificare: aștept răspunsul masterului (cel mult 15 s)";
    const ptts = () => page.requests.filter((r) => r.startsWith("/api/ptt"));

    await playState(page, CONNECTED);
    await page.hover("#ptt");
    await page.mouse.down();  // held through all that follows
    assert.deepEqual(await waitRequests(page, "/api/ptt", 1), ["/api/ptt?on=1"]);
    await playState(page, { ...CONNECTED, transmitting: true, inLevel: 0.25 });
    assert.equal((await look(page)).meter, "70%");

    const cases = [
      // The log-in is lost: the state ends the over at once.
      [{ ...CONNECTED, status: "conectare", detail: relogin, transmitCut: cutText },
        { header: "conectare · " + relogin, card: "conectare · " + relogin, hint: "indisponibil — se conectează",
          cut: cutText, error: "", pressed: "false", meter: "0%", describedBy: "pttHint pttCut" }],
      // Back: the note stays until the next press.
      [{ ...CONNECTED, transmitCut: cutText },
        { header: "conectat · logat", card: "conectat · logat", hint: "ține apăsat ca să vorbești", cut: cutText,
          error: "", pressed: "false", meter: "0%", describedBy: "pttHint pttCut" }],
    ];
    for (const [st, want] of cases) {
      await playState(page, st);
      const got = await look(page);
      delete got.label;
      delete got.name;
      assert.deepEqual(got, want, st.status);
    }
    // The button still held sends nothing new: a release, then a press.
    await settle(page);
    assert.deepEqual(ptts(), ["/api/ptt?on=1"]);
    await page.mouse.up();
    await page.mouse.down();
    assert.deepEqual(await waitRequests(page, "/api/ptt", 3), ["/api/ptt?on=1", "/api/ptt?on=0", "/api/ptt?on=1"]);
    await playState(page, { ...CONNECTED, transmitting: true, inLevel: 0.04 });
    assert.equal((await look(page)).cut, "");
    await page.mouse.up();

    // The time limit, and a failure that no retry mends, said where they happen.
    const limit = "emisie oprită după 180 s: durata maximă a unei emisii";
    await playState(page, { ...CONNECTED, transmitCut: limit });
    assert.equal((await look(page)).cut, limit);
    const refusedKey = "masterul a refuzat autentificarea (parola?) — verifică parola hotspot din profil";
    await playState(page, { ...CONNECTED, status: "eroare", detail: refusedKey });
    const failed = await look(page);
    assert.deepEqual([failed.header, failed.card, failed.error, failed.hint],
      ["eroare · " + refusedKey, "eroare", refusedKey, "indisponibil — conexiunea a eșuat"]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
