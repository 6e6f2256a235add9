// The page in Debian's chromium, against the real program in browser mode,
// used as a person uses it: pointer and keyboard, bad input, a screen reader's
// view (names, live regions, focus) and axe-core over every tab.
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/page.test.mjs
//   CORVIMESH_SCREENS=<folder>   also saves screenshots of the Radio tab and the others
//
// One program and one browser serve the whole file. Where a test needs a
// session in some state, the event stream plays it (harness.mjs) and the
// requests that would reach a network are answered by the test. The main
// paths run in each language the page offers, with the texts expected in
// each written out: t("Romanian", "English").
import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  CONNECTED, IDLE, axeViolations, focused, newPage, playState, programForBlock, resetData, screenshot, settle, skip, tab, waitRequests,
} from "./harness.mjs";

const DMR_PROFILE = { id: "p1", name: "Acasă", mode: "DMR", host: "master.example", port: 62031, identity: "2260001", secret: "parola" };
const REFLECTOR = { id: "r1", name: "Reflector YO", mode: "ANALOG", host: "svx.example", port: 5300, identity: "YO3ABC", secret: "cheie" };

const ptts = (page) => page.requests.filter((r) => r.startsWith("/api/ptt"));

async function expectPtts(page, want) {
  for (let i = 0; i < 100 && ptts(page).length < want.length; i++) await page.waitForTimeout(30);
  await settle(page);
  assert.deepEqual(ptts(page), want);
}

const on = "/api/ptt?on=1";
const off = "/api/ptt?on=0";

describe("page", { skip }, () => {
  let prog;
  let browser;

  programForBlock((p, b) => ([prog, browser] = [p, b]), { reset: true });

  // Profiles through the API, on a program as on its first start.
  async function withProfiles(page, ...profiles) {
    await resetData(page.request, prog.url);
    for (const p of profiles) {
      const res = await page.request.post(prog.url + "api/profile", { data: p });
      assert.equal(res.status(), 200, await res.text());
    }
    await page.evaluate(() => loadData());
  }

  // The test once per language, the program speaking it from the start;
  // fn gets t(ro, en), the text expected in that language.
  function inEach(name, fn) {
    for (const lang of ["ro", "en"]) {
      test(`${name} [${lang}]`, async () => {
        const context = await browser.newContext();
        const speak = (l) => context.request.post(prog.url + "api/settings", { data: { language: l } });
        await speak(lang);
        try {
          await fn({ lang, t: (ro, en) => (lang === "en" ? en : ro) });
        } finally {
          await speak("ro");
          await context.close();
        }
      });
    }
  }

  inEach("one connection state: the header, the card and the hint agree in every status", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE);
    const look = () =>
      page.evaluate(() => ({
        header: $("status").textContent, card: $("rState").textContent, hint: $("pttHint").textContent,
        label: $("tgLabel").textContent, name: $("tgName").textContent, connect: $("connect").textContent,
        error: $("rError").hidden ? "" : $("rError").textContent, dot: $("dot").className,
      }));
    // The detail is the program's, already in the page's language.
    const connecting = { ...CONNECTED, status: "conectare", detail: t("autentificare", "logging in") };
    const failed = t("masterul nu răspunde", "the master does not answer");
    const cases = [
      [IDLE, { header: t("deconectat", "disconnected"), hint: t("indisponibil — neconectat", "unavailable — not connected"),
        label: "—", name: t("neconectat", "not connected"), connect: t("Conectează", "Connect"), error: "", dot: "dot" }],
      [connecting, { header: t("conectare · autentificare", "connecting · logging in"),
        hint: t("indisponibil — se conectează", "unavailable — connecting"), label: "TG 226",
        name: "Acasă", connect: t("Deconectează", "Disconnect"), error: "", dot: "dot busy" }],
      [{ ...CONNECTED, detail: t("logat", "logged in") }, { header: t("conectat · logat", "connected · logged in"),
        hint: t("ține apăsat ca să vorbești", "hold to talk"),
        label: "TG 226", name: "România", connect: t("Deconectează", "Disconnect"), error: "", dot: "dot on" }],
      // A reflector: its detail when logged in is the status word itself;
      // its talkgroups have their names too.
      [{ ...CONNECTED, mode: "ANALOG", detail: t("conectat", "connected") }, { header: t("conectat", "connected"),
        hint: t("ține apăsat ca să vorbești", "hold to talk"),
        label: "TG 226", name: "România", connect: t("Deconectează", "Disconnect"), error: "", dot: "dot on" }],
      [{ ...CONNECTED, status: "eroare", detail: failed }, { header: t("eroare · ", "error · ") + failed,
        hint: t("indisponibil — conexiunea a eșuat", "unavailable — the connection failed"), label: "TG 226", name: "Acasă",
        connect: t("Conectează", "Connect"), error: failed, dot: "dot err" }],
      // Labels the session left behind after a disconnect are not shown.
      [{ ...CONNECTED, status: "deconectat", detail: "" }, { header: t("deconectat", "disconnected"),
        hint: t("indisponibil — neconectat", "unavailable — not connected"), label: "—", name: t("neconectat", "not connected"),
        connect: t("Conectează", "Connect"), error: "", dot: "dot" }],
    ];
    for (const [st, want] of cases) {
      await playState(page, st);
      const got = await look();
      const card = st.status === "eroare" ? t("eroare", "error") : want.header;
      assert.deepEqual(got, { ...want, card }, st.status);
    }
    // The sound state on the card; absent keys mean the sound works.
    assert.ok(await page.isHidden("#rSound"));
    const noMic = t("nu există microfon", "no microphone");
    await playState(page, { ...CONNECTED, soundAvailable: false, soundDetail: noMic });
    assert.equal(await page.textContent("#rSound"), noMic);
    await playState(page, { ...CONNECTED, soundAvailable: true, soundDetail: "" });
    assert.ok(await page.isHidden("#rSound"));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  inEach("push-to-talk button: its name, whether it is available, pressed while on the air, the meter", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    const ptt = page.getByRole("button", { name: t("Emisie (PTT)", "Transmit (PTT)"), exact: true });
    const describedBy = async () =>
      page.evaluate(() => $("ptt").getAttribute("aria-describedby").split(" ").map((id) => $(id).textContent).join(" "));
    assert.equal(await ptt.getAttribute("aria-disabled"), "true");
    assert.equal(await describedBy(), t("indisponibil — neconectat", "unavailable — not connected"));
    assert.equal(await ptt.getAttribute("aria-pressed"), "false");

    await playState(page, CONNECTED);
    assert.equal(await ptt.getAttribute("aria-disabled"), "false");
    assert.equal(await describedBy(), t("ține apăsat ca să vorbești", "hold to talk"));

    await playState(page, { ...CONNECTED, transmitting: true, inLevel: 0.25, outLevel: 0.9 });
    assert.equal(await ptt.getAttribute("aria-pressed"), "true");
    assert.equal(await ptt.textContent(), t("EMISIE(PTT)", "ON AIR(PTT)"));
    assert.equal(await page.$eval("#meter", (m) => m.style.width), "70%");
    assert.equal(await page.$eval("#ptt", (b) => b.style.getPropertyValue("--lvl")), "0.700");
    assert.equal(await page.$eval("#ptt", (b) => getComputedStyle(b).backgroundColor), "rgb(255, 77, 77)");
    assert.ok(await page.$eval("#meterWrap", (m) => m.classList.contains("tx")));

    // The program ended the over: the button and the meter follow at once.
    await playState(page, CONNECTED);
    assert.equal(await ptt.getAttribute("aria-pressed"), "false");
    assert.equal(await page.$eval("#meter", (m) => m.style.width), "0%");
    await page.context().close();
  });

  test("hold to talk: pointer, Space and Enter; released anywhere or leaving the window stops", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    // Not connected: nothing is sent by any of them.
    await page.hover("#ptt");
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.press("Space");
    await expectPtts(page, []);

    await playState(page, CONNECTED);
    await page.hover("#ptt");
    await page.mouse.down();
    await page.mouse.move(10, 10, { steps: 5 });
    await page.mouse.up();
    await expectPtts(page, [on, off]);

    await page.hover("#ptt");
    await page.mouse.down();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await expectPtts(page, [on, off, on, off]);
    await page.mouse.up();
    await expectPtts(page, [on, off, on, off]);

    // Space held with nothing focused: one press however long it repeats.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.down("Space");
    for (let i = 0; i < 5; i++) await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await expectPtts(page, [on, off, on, off, on, off]);

    // Space and Enter on the focused button.
    await page.focus("#ptt");
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.up("Enter");
    await expectPtts(page, [on, off, on, off, on, off, on, off, on, off]);
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  inEach("latching mode: kept in Setări; click, Enter and Space each switch the transmitter", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: CONNECTED });
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    await tab(page, t("Setări", "Settings"));
    await page.check("#sPttToggle");
    for (let i = 0; i < 100 && !(await (await page.request.get(prog.url + "api/data")).json()).settings.pttToggle; i++) {
      await page.waitForTimeout(30);
    }
    assert.equal((await (await page.request.get(prog.url + "api/data")).json()).settings.pttToggle, true);
    // Saving the rest of the form leaves it alone.
    await page.click("#saveSettings");
    await page.locator("#settingsSaved").waitFor();
    assert.equal((await (await page.request.get(prog.url + "api/data")).json()).settings.pttToggle, true);

    await tab(page, "Radio");
    await page.waitForFunction((h) => $("pttHint").textContent === h,
      t("apasă o dată ca să vorbești, încă o dată ca să termini", "press once to talk, once more to stop"));
    assert.equal(await page.textContent("#pttKeys"), t("sau apasă bara de spațiu", "or press the space bar"));
    await page.click("#ptt");
    await page.click("#ptt");
    await page.focus("#ptt");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.down("Space");
    await page.keyboard.down("Space");  // a repeat switches nothing
    await page.keyboard.up("Space");
    await expectPtts(page, [on, off, on, off, on]);

    // The program ends the over (the time limit): the next press starts a new one.
    await playState(page, { ...CONNECTED, transmitting: true });
    await playState(page, CONNECTED);
    await page.click("#ptt");
    await expectPtts(page, [on, off, on, off, on, on]);

    await page.request.post(prog.url + "api/settings", { data: { pttToggle: false } });
    await page.context().close();
  });

  test("Space and Enter press the focused control and never transmit from it; in a field Space is text", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE);
    await playState(page, CONNECTED);

    await page.focus("#connect");
    assert.equal(await page.textContent("#connect"), "Deconectează");
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    assert.deepEqual(await waitRequests(page, "/api/disconnect", 1), ["/api/disconnect"]);

    await page.getByRole("button", { name: "91 Worldwide" }).focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    assert.deepEqual(await waitRequests(page, "/api/talkgroup/select", 2),
      ["/api/talkgroup/select?id=91", "/api/talkgroup/select?id=91"]);

    await tab(page, "Talkgroups");
    await page.focus("#newTgName");
    await page.keyboard.press("Space");
    await page.keyboard.press("Space");
    assert.equal(await page.inputValue("#newTgName"), "  ");

    await tab(page, "Jurnal");
    await page.focus("#logBox");
    await page.keyboard.press("Space");
    await expectPtts(page, []);
    await page.context().close();
  });

  test("tabs follow the tabs pattern: one Tab stop, arrows, Home and End", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE);
    const selected = () => page.$eval('[aria-selected="true"]', (t) => t.id);
    await page.focus("#tab-radio");
    for (const [key, want] of [["ArrowRight", "tab-profiles"], ["End", "tab-log"], ["ArrowRight", "tab-radio"],
      ["ArrowLeft", "tab-log"], ["Home", "tab-radio"]]) {
      await page.keyboard.press(key);
      assert.equal(await selected(), want, key);
      assert.equal(await focused(page), want, key);
    }
    assert.deepEqual(await page.$$eval('[role="tab"]', (ts) => ts.map((t) => t.tabIndex)), [0, -1, -1, -1, -1]);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "rProfile", "from the tabs into the panel");
    await page.context().close();
  });

  inEach("Radio: pick, connect, change talkgroup and disconnect without leaving the tab", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE, REFLECTOR);
    assert.deepEqual(await page.$$eval("#rProfile option", (os) => os.map((o) => o.textContent)), ["Acasă", "Reflector YO"]);
    const current = () => page.$$eval("#rTgList [aria-current]", (bs) => bs.map((b) => b.textContent));

    // Keyboard only, in the order Tab takes: profile, talkgroups, Connect, push-to-talk.
    await page.focus("#rProfile");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#rProfile"), "r1");
    await page.keyboard.press("ArrowUp");
    const order = [];
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
    }
    // On DMR, TG 9 is also the dialled talkgroup's.
    assert.deepEqual(order, ["226 România", "2261 România regional", "91 Worldwide", "92 Europa", "9 Local · dial-a-TG", "connect", "ptt"]);
    for (let i = 0; i < 4; i++) await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");  // on 91
    assert.deepEqual(await current(), ["91 Worldwide"]);
    assert.equal(await page.$eval("#rTgList [aria-current]", (b) => getComputedStyle(b).backgroundColor), "rgb(77, 163, 255)");
    for (let i = 0; i < 3; i++) await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");  // Conectează
    assert.deepEqual(await waitRequests(page, "/api/connect", 1), ["/api/connect?id=p1&tg=91"]);
    assert.equal(await focused(page), "connect");

    await playState(page, { ...CONNECTED, talkgroup: "91" });
    assert.equal(await page.textContent("#connect"), t("Deconectează", "Disconnect"));
    assert.deepEqual(await current(), ["91 Worldwide"]);
    await page.getByRole("button", { name: "226 România" }).click();
    assert.deepEqual(await waitRequests(page, "/api/talkgroup/select", 1), ["/api/talkgroup/select?id=226"]);
    await playState(page, CONNECTED);
    assert.deepEqual(await current(), ["226 România"]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "226 România", "focus kept on the pick");

    // A refusal shows on the card, not in a box.
    await page.unroute(/\/api\/(ptt|connect|disconnect|talkgroup\/select)(\?|$)/);
    await page.route(/\/api\/disconnect/, (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: t("programul e ocupat", "the program is busy") }) }));
    await page.click("#connect");
    await page.waitForFunction((e) => $("rError").textContent === e && !$("rError").hidden, t("programul e ocupat", "the program is busy"));
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  test("a page opened while connected shows that connection, not the profile picked last", async () => {
    const page = await newPage(browser, prog.url, { state: CONNECTED });
    await withProfiles(page, REFLECTOR, DMR_PROFILE);
    await page.evaluate(() => localStorage.setItem("corvimesh.profile", "r1"));
    // The state comes before the profiles, as it may from a busy program.
    await page.route("**/api/data", async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      await route.continue();
    });
    await page.reload();
    await page.waitForFunction(() => state.status === "conectat" && $("rProfile").options.length === 2);
    assert.equal(await page.inputValue("#rProfile"), "p1");
    assert.equal(await page.textContent("#connect"), "Deconectează");
    assert.deepEqual(await page.$$eval("#rTgList [aria-current]", (bs) => bs.map((b) => b.textContent)), ["226 România"]);
    await page.context().close();
  });

  inEach("DMR credentials: the Radio card says which DMR ID, master and password a connection uses", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await resetData(page.request, prog.url);
    await page.request.post(prog.url + "api/settings", { data: { dmrId: "2260001", dmrPassword: "din-setari" } });
    for (const p of [{ ...DMR_PROFILE, identity: "" }, REFLECTOR, { ...DMR_PROFILE, id: "p2", name: "Club", identity: "2260099" }]) {
      const res = await page.request.post(prog.url + "api/profile", { data: p });
      assert.equal(res.status(), 200, await res.text());
    }
    await page.evaluate(() => loadData());
    const uses = async (id) => {
      await page.selectOption("#rProfile", id);
      return page.textContent("#rUses");
    };
    assert.equal(await uses("p1"), t("DMR ID 2260001 din Setări, masterul master.example:62031, parola profilului.",
      "DMR ID 2260001 from Settings, master master.example:62031, the profile's password."));
    assert.equal(await uses("p2"), t("DMR ID 2260099, masterul master.example:62031, parola profilului.",
      "DMR ID 2260099, master master.example:62031, the profile's password."));
    assert.equal(await uses("r1"), t("Reflectorul svx.example:5300, ca YO3ABC.", "Reflector svx.example:5300, as YO3ABC."));
    assert.equal(await uses("dmr-setari"), t("DMR ID 2260001, masterul 127.0.0.1:9 și parola din Setări.",
      "DMR ID 2260001, master 127.0.0.1:9 and the password from Settings."));
    await page.click("#connect");
    assert.deepEqual(await waitRequests(page, "/api/talkgroup/select", 1), ["/api/talkgroup/select?id=226"]);

    // The profile form says why it asks again, and what an empty DMR ID means.
    await tab(page, t("Profiluri", "Profiles"));
    await page.selectOption("#pmode", "DMR");
    assert.match(await page.textContent("#noteIdentity"),
      t(/^Gol: DMR ID-ul din Setări \(2260001\)/, /^Empty: the DMR ID from Settings \(2260001\)/));
    assert.match(await page.textContent("#noteSecret"),
      t(/cea din Setări e doar pentru „DMR din Setări”/, /the one in Settings is only for “DMR from Settings”/));
    assert.equal(await page.getAttribute("#pidentity", "aria-describedby"), "noteIdentity");
    await page.context().close();
  });

  test("sound devices in Setări: shown by the names the desktop gives them, kept by their keys", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    const lists = {
      inputs: [{ key: "alsa_input.usb-mic", name: "Microfon USB" }],
      outputs: [{ key: "speaker", name: "Difuzoare <interne>" }],
    };
    await page.route("**/api/devices", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(lists) }));
    const options = (id) => page.$$eval("#" + id + " option", (o) => o.map((x) => [x.value, x.textContent]));
    const saved = async () => (await (await page.request.get(prog.url + "api/data")).json()).settings.outputDevice;
    await tab(page, "Setări");
    await page.waitForFunction(() => $("sOutput").options.length === 2);
    assert.deepEqual(await options("sInput"), [["", "implicit"], ["alsa_input.usb-mic", "Microfon USB"]]);
    assert.deepEqual(await options("sOutput"), [["", "implicit"], ["speaker", "Difuzoare <interne>"]]);

    // A headset plugged in shows when the tab is opened again; picked, its key is kept.
    lists.outputs.push({ key: "headset", name: "Căști USB" });
    await tab(page, "Radio");
    await tab(page, "Setări");
    await page.waitForFunction(() => $("sOutput").options.length === 3);
    await page.selectOption("#sOutput", { label: "Căști USB" });
    for (let i = 0; i < 100 && (await saved()) !== "headset"; i++) await page.waitForTimeout(30);
    assert.equal(await saved(), "headset");

    // Unplugged, the choice stays, by its key, until another is made.
    lists.outputs.pop();
    await tab(page, "Radio");
    await tab(page, "Setări");
    await page.waitForFunction(() => $("sOutput").options.length === 3 && $("sOutput").options[2].textContent === "headset");
    assert.equal(await page.inputValue("#sOutput"), "headset");
    await page.request.post(prog.url + "api/audio", { data: { outputDevice: "" } });
    await page.context().close();
  });

  inEach("bad input in every form: the program's message under the field, focus on the first, nothing saved", async ({ t }) => {
    const page = await newPage(browser, prog.url);
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    const fieldError = (id) =>
      page.evaluate((id) => {
        const input = $(id);
        const err = $(id + "-err");
        return {
          invalid: input.getAttribute("aria-invalid"),
          tied: (input.getAttribute("aria-describedby") || "").split(" ").includes(id + "-err"),
          text: err && !err.hidden ? err.textContent : "",
        };
      }, id);

    await tab(page, t("Profiluri", "Profiles"));
    await page.selectOption("#pmode", "DMR");
    await page.fill("#pname", "x".repeat(5000));
    await page.fill("#phost", "master.example");
    await page.fill("#pport", "99999");
    await page.fill("#pidentity", "YO3ABC");
    await page.fill("#psecret", "p");
    await page.click("#saveProfile");
    await page.waitForFunction(() => document.activeElement.id === "pname");
    assert.deepEqual(await fieldError("pname"),
      { invalid: "true", tied: true, text: t("Nume: cel mult 64 de caractere", "Name: at most 64 characters") });
    assert.deepEqual(await fieldError("pport"), { invalid: "true", tied: true,
      text: t("Port: trebuie să fie un număr întreg între 1 și 65535", "Port: must be a whole number from 1 to 65535") });
    assert.deepEqual(await fieldError("pidentity"), { invalid: "true", tied: true,
      text: t("DMR ID: trebuie să fie un număr întreg între 1 și 16777215", "DMR ID: must be a whole number from 1 to 16777215") });
    // Checked where it is typed: a mended field loses its error on leaving it.
    await page.fill("#pport", "62031");
    await page.focus("#pidentity");
    await page.waitForFunction(() => $("pport").getAttribute("aria-invalid") === null);
    assert.equal((await fieldError("pidentity")).invalid, "true");
    // A reflector needs its key; "1e3" is no port.
    await page.selectOption("#pmode", "ANALOG");
    await page.fill("#pname", "R");
    await page.fill("#pport", "1e3");
    await page.fill("#pidentity", "YO3ABC");
    await page.fill("#psecret", "");
    await page.click("#saveProfile");
    await page.waitForFunction(() => document.activeElement.id === "pport");
    assert.equal((await fieldError("psecret")).text,
      t("Auth key: lipsește (reflectorul o cere la conectare)", "Auth key: missing (the reflector asks for it when connecting)"));

    await tab(page, "Talkgroups");
    for (const bad of ["-5", "1.5", "99999999999"]) {
      await page.fill("#newTgId", bad);
      await page.click("#addTg");
      await page.waitForFunction(() => document.activeElement.id === "newTgId");
      assert.equal((await fieldError("newTgId")).text,
        t("Număr: trebuie să fie un număr întreg între 1 și 16777215", "Number: must be a whole number from 1 to 16777215"));
      assert.equal(await focused(page), "newTgId");
    }

    // A pick the program refuses says why, on the tab.
    await page.getByRole("button", { name: t("Mută-te pe TG 91 Worldwide", "Switch to TG 91 Worldwide") }).click();
    await page.waitForFunction((e) => $("tgError").textContent === e,
      t("completează întâi DMR ID-ul și parola în Setări", "first enter your DMR ID and password in Settings"));

    await tab(page, t("Setări", "Settings"));
    await page.fill("#sDmrId", "2e5");
    await page.fill("#sSuffix", "xyz");
    await page.click("#saveSettings");
    await page.waitForFunction(() => document.activeElement.id === "sDmrId");
    assert.equal((await fieldError("sSuffix")).text,
      t("Sufix hotspot: trebuie să fie un număr întreg între 0 și 99", "Hotspot suffix: must be a whole number from 0 to 99"));
    assert.ok(await page.isHidden("#settingsSaved"));

    const d = await (await page.request.get(prog.url + "api/data")).json();
    assert.equal(d.profiles, null);
    assert.equal(d.talkgroups.length, 5);
    assert.equal(d.settings.dmrId, "");
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  inEach("a talkgroup number already listed is renamed only after a yes on the page", async ({ t }) => {
    const page = await newPage(browser, prog.url);
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    await tab(page, "Talkgroups");
    const name226 = async () => (await (await page.request.get(prog.url + "api/data")).json()).talkgroups[0].name;
    await page.fill("#newTgId", "226");
    await page.fill("#newTgName", "Acasă");
    await page.click("#addTg");
    await page.locator("#tgAsk").waitFor();
    assert.equal(await page.textContent("#tgAskText"), t("TG 226 există deja, cu numele „România”. Îl redenumești „Acasă”?",
      "TG 226 is already listed, as “România”. Rename it “Acasă”?"));
    assert.equal(await focused(page), "tgRename");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");  // Renunță
    assert.ok(await page.isHidden("#tgAsk"));
    assert.equal(await focused(page), "newTgName");
    assert.equal(await name226(), "România");

    await page.click("#addTg");
    await page.locator("#tgAsk").waitFor();
    await page.click("#tgRename");
    await page.locator("#tgList .item", { hasText: "Acasă" }).waitFor();
    assert.equal(await name226(), "Acasă");
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  inEach("focus after every list change, and the row in view after a save", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, { ...REFLECTOR, id: "a", name: "Alfa" }, { ...REFLECTOR, id: "b", name: "Bravo" },
      { ...REFLECTOR, id: "c", name: "Charlie" });
    await tab(page, t("Profiluri", "Profiles"));
    const row = (name) => page.locator("#profileList .item", { hasText: name });
    const focusedLabel = () => page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.id);
    // The focus moves once the list is drawn again.
    const focusOn = (label) =>
      page.waitForFunction((l) => document.activeElement.getAttribute("aria-label") === l, label, { timeout: 5000 });

    await row("Bravo").getByRole("button", { name: t("Editează „Bravo”", "Edit “Bravo”") }).click();
    assert.equal(await focused(page), "pname");
    assert.equal(await page.textContent("#formTitle"), t("Editează „Bravo”", "Edit “Bravo”"));
    await page.fill("#pname", "Bravo 2");
    await page.keyboard.press("Enter");  // submits the form
    await row(t("Profil salvat", "Profile saved")).waitFor();
    assert.equal(await focusedLabel(), t("Editează „Bravo 2”", "Edit “Bravo 2”"));
    assert.equal(await page.inputValue("#pname"), "");
    assert.equal(await page.textContent("#formTitle"), t("Profil nou", "New profile"));
    const box = await row("Bravo 2").boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 820, "the saved row is in view");

    await row("Bravo 2").getByRole("button", { name: t("Șterge „Bravo 2”", "Delete “Bravo 2”") }).click();
    assert.equal(await page.textContent("#profileList .item .ask:not([hidden]) p"), t("Ștergi „Bravo 2”?", "Delete “Bravo 2”?"));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), t("Renunță", "Cancel"));
    await page.keyboard.press("Enter");
    assert.equal(await focusedLabel(), t("Șterge „Bravo 2”", "Delete “Bravo 2”"));
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: t("Da, șterge", "Yes, delete") }).click();
    await focusOn(t("Șterge „Charlie”", "Delete “Charlie”"));  // the row now in its place
    await page.keyboard.press("Enter");
    await page.keyboard.press("Shift+Tab");  // from Renunță to "Da, șterge"
    await page.keyboard.press("Enter");
    await focusOn(t("Șterge „Alfa”", "Delete “Alfa”"));  // the last one gone: the one before
    assert.equal(await row("Charlie").count(), 0);

    await row("Alfa").getByRole("button", { name: t("Conectează „Alfa”", "Connect “Alfa”") }).click();
    await waitRequests(page, "/api/connect", 1);
    await playState(page, { ...CONNECTED, profileId: "a", mode: "ANALOG" });
    assert.equal(await focusedLabel(), t("Conectat „Alfa”", "Connected “Alfa”"), "the same button, now saying so");
    assert.equal(await row("Alfa").getByRole("button", { name: t("Conectat „Alfa”", "Connected “Alfa”") }).textContent(),
      t("Conectat", "Connected"));

    await tab(page, "Talkgroups");
    await page.getByRole("button", { name: t("Mută-te pe TG 91 Worldwide", "Switch to TG 91 Worldwide") }).click();
    await waitRequests(page, "/api/talkgroup/select", 1);
    await playState(page, { ...CONNECTED, profileId: "a", talkgroup: "91" });
    assert.equal(await focusedLabel(), t("Mută-te pe TG 91 Worldwide", "Switch to TG 91 Worldwide"));
    await page.getByRole("button", { name: t("Șterge TG 92 Europa", "Delete TG 92 Europa") }).click();
    await focusOn(t("Șterge TG 9 Local", "Delete TG 9 Local"));
    assert.equal(await page.locator("#tgList .item", { hasText: "Europa" }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  inEach("live regions announce the talker and a talkgroup change, once each, and nothing else", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: CONNECTED });
    await resetData(page.request, prog.url);
    await page.evaluate(() => loadData());
    // The master search's count speaks only in the profile form.
    assert.deepEqual(await page.$$eval("[aria-live], [role=status], [role=alert], [role=log]", (els) => els.map((e) => e.id)),
      ["announceTalker", "announceTg", "masterFound"]);
    await page.evaluate(() => {
      window.announced = [];
      new MutationObserver(() => window.announced.push($("announceTalker").textContent + "|" + $("announceTg").textContent))
        .observe($("radio"), { subtree: true, childList: true, characterData: true, attributeFilter: [] });
    });
    const live = () => page.evaluate(() => [$("announceTalker").textContent, $("announceTg").textContent]);
    const talking = { ...CONNECTED, talker: "2260001", talkerCallsign: "YO3XYZ", talkerName: "Ion" };
    for (let i = 0; i < 5; i++) await playState(page, { ...talking, outLevel: 0.1 * i });
    const heard = t("recepție de la YO3XYZ Ion", "receiving YO3XYZ Ion");
    assert.deepEqual(await live(), [heard, ""]);
    await playState(page, { ...talking, talkgroup: "91" });
    await playState(page, { ...talking, talkgroup: "91", outLevel: 0.3 });
    assert.deepEqual(await live(), [heard, "talkgroup 91 Worldwide"]);
    const changes = await page.evaluate(() => window.announced.filter((a, i, all) => a !== all[i - 1]));
    assert.deepEqual(changes.filter((c) => c !== "|"), [heard + "|", heard + "|talkgroup 91 Worldwide"]);
    await page.context().close();
  });

  inEach("long names wrap or are cut; no tab is wider than the window", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    const long = "Ș".repeat(64);
    await withProfiles(page, { ...REFLECTOR, name: long, identity: "YO3" + "A".repeat(61) });
    await page.request.post(prog.url + "api/talkgroup", { data: { id: "16777215", name: long } });
    await page.evaluate(() => loadData());
    // A name from an older file may be longer than the program now takes.
    await playState(page, { ...CONNECTED, status: "conectare", profile: "x".repeat(5000), profileId: "r1", talkgroup: "",
      detail: "y".repeat(300), talker: "z".repeat(200) });
    for (const name of t(["Radio", "Profiluri", "Talkgroups", "Setări", "Jurnal"], ["Radio", "Profiles", "Talkgroups", "Settings", "Log"])) {
      await tab(page, name);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), name);
    }
    await tab(page, "Radio");
    assert.equal(await page.$eval("#tgName", (e) => getComputedStyle(e).textOverflow), "ellipsis");
    await page.context().close();
  });

  inEach("axe finds nothing on any tab; borders and placeholders stand out, and so does the focus ring", async ({ t }) => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE, REFLECTOR);
    await playState(page, { ...CONNECTED, talker: "2260001", talkerCallsign: "YO3XYZ", outLevel: 0.2 });
    for (const name of t(["Radio", "Profiluri", "Talkgroups", "Setări", "Jurnal"], ["Radio", "Profiles", "Talkgroups", "Settings", "Log"])) {
      await tab(page, name);
      assert.deepEqual(await axeViolations(page), [], name);
    }
    // With errors showing, and the in-page questions open.
    await tab(page, t("Profiluri", "Profiles"));
    await page.click("#saveProfile");
    await page.waitForFunction(() => $("pname").getAttribute("aria-invalid") === "true");
    await page.getByRole("button", { name: t("Șterge „Acasă”", "Delete “Acasă”") }).click();
    assert.deepEqual(await axeViolations(page), [], "errors and a question");

    const contrast = await page.evaluate(() => {
      const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, b] = rgb(c).map((v) => {
          v /= 255;
          return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const ratio = (a, b) => {
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const card = getComputedStyle($("profileForm")).backgroundColor;
      const field = getComputedStyle($("phost"));
      const plain = getComputedStyle($("resetForm"));
      return {
        fieldBorder: ratio(field.borderTopColor, card),
        plainBorder: ratio(plain.borderTopColor, card),
        tabBorder: ratio(getComputedStyle($("tab-log")).borderTopColor, getComputedStyle(document.body).backgroundColor),
        placeholder: ratio(getComputedStyle($("phost"), "::placeholder").color, field.backgroundColor),
      };
    });
    for (const [what, r] of Object.entries(contrast)) assert.ok(r >= 3, what + " " + r.toFixed(2));

    // The ring is a colour no border has.
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineColor);
    const borders = await page.evaluate(() => [...new Set(Array.from(document.querySelectorAll("*"))
      .flatMap((e) => { const s = getComputedStyle(e); return s.borderTopWidth !== "0px" ? [s.borderTopColor] : []; }))]);
    assert.ok(!borders.includes(ring), ring + " among " + borders.join(", "));
    await tab(page, "Radio");
    await page.focus("#connect");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "ptt");
    const pttRing = await page.$eval("#ptt", (b) => getComputedStyle(b).outlineColor);
    assert.notEqual(pttRing, await page.$eval("#ptt", (b) => getComputedStyle(b).borderTopColor));
    await page.context().close();
  });

  test("the log is a focusable box that shows its newest line", async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    const lines = Array.from({ length: 100 }, (_, i) => "10:00:" + String(i % 60).padStart(2, "0") + "  rândul " + i);
    await page.route("**/api/log", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(lines) }));
    await tab(page, "Jurnal");
    await page.waitForFunction(() => $("logBox").textContent.includes("rândul 99"));
    assert.ok(await page.$eval("#logBox", (b) => b.scrollHeight > b.clientHeight && b.scrollTop + b.clientHeight >= b.scrollHeight - 2));
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "logBox");
    await page.context().close();
  });

  test("the event stream: the program's own state, and a new stream when one goes silent", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    let streams = 0;
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/events") streams++;
    });
    await page.clock.install();
    await page.goto(prog.url);
    await page.waitForFunction(() => $("status").textContent === "deconectat");
    assert.equal(await page.textContent("#pttHint"), "indisponibil — neconectat");
    assert.equal(streams, 1);
    // No event and no heartbeat for 25 s: the page opens the stream again.
    await page.clock.fastForward(26000);
    for (let i = 0; i < 100 && streams < 2; i++) await page.waitForTimeout(30);
    assert.equal(streams, 2);
    await page.waitForFunction(() => $("status").textContent === "deconectat");
    await context.close();
  });

  test("the language: chosen in Setări, it applies at once to the page and to every other window", async () => {
    const page = await newPage(browser, prog.url);
    const other = await newPage(browser, prog.url);
    const look = (p) => p.evaluate(() => ({
      lang: document.documentElement.lang, status: $("status").textContent,
      tabs: Array.from(document.querySelectorAll('[role="tab"]')).map((t) => t.textContent),
    }));
    await other.waitForFunction(() => $("status").textContent === "deconectat");
    await tab(page, "Setări");
    assert.equal(await page.inputValue("#sLanguage"), "ro");
    await page.selectOption("#sLanguage", "en");
    await page.waitForFunction(() => document.documentElement.lang === "en");
    const english = { lang: "en", status: "disconnected", tabs: ["Radio", "Profiles", "Talkgroups", "Settings", "Log"] };
    assert.deepEqual(await look(page), english);
    assert.equal(await page.textContent("#pttHint"), "unavailable — not connected");
    await other.waitForFunction(() => document.documentElement.lang === "en");
    assert.deepEqual(await look(other), english);
    assert.equal((await (await page.request.get(prog.url + "api/data")).json()).settings.language, "en");

    await page.selectOption("#sLanguage", "ro");
    await other.waitForFunction(() => document.documentElement.lang === "ro");
    assert.deepEqual(await look(other), { lang: "ro", status: "deconectat", tabs: ["Radio", "Profiluri", "Talkgroups", "Setări", "Jurnal"] });
    assert.deepEqual([...page.errors, ...other.errors], []);
    await page.context().close();
    await other.context().close();
  });

  test("screenshots in English: the Radio tab in its states, and Setări", { skip: !process.env.CORVIMESH_SCREENS && "CORVIMESH_SCREENS is not set" }, async () => {
    const context = await browser.newContext();
    await context.request.post(prog.url + "api/settings", { data: { language: "en" } });
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE, REFLECTOR);
    await screenshot(page, "en-radio-disconnected");
    const logged = { ...CONNECTED, detail: "logged in to the master" };
    await playState(page, { ...logged, status: "conectare", detail: "waiting for the master's answer (at most 15 s)" });
    await screenshot(page, "en-radio-connecting");
    await playState(page, { ...logged, talker: "2260001", talkerCallsign: "YO3XYZ", talkerName: "Ion", outLevel: 0.15 });
    await page.waitForTimeout(200);
    await screenshot(page, "en-radio-receiving");
    await playState(page, { ...logged, transmitting: true, inLevel: 0.2 });
    await page.waitForTimeout(200);
    await screenshot(page, "en-radio-transmitting");
    await playState(page, { ...logged, status: "conectare", detail: "reconnecting in 4 s (the master does not answer)" });
    await screenshot(page, "en-radio-reconnecting");
    await tab(page, "Settings");
    await screenshot(page, "en-settings");
    await screenshot(page, "en-settings-whole", { fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await context.request.post(prog.url + "api/settings", { data: { language: "ro" } });
    await context.close();
    await page.context().close();
  });

  test("screenshots of the Radio tab in each state, and of the other tabs", { skip: !process.env.CORVIMESH_SCREENS && "CORVIMESH_SCREENS is not set" }, async () => {
    const page = await newPage(browser, prog.url, { state: IDLE });
    await withProfiles(page, DMR_PROFILE, REFLECTOR);
    await screenshot(page, "radio-deconectat");
    // The states in the session's own words.
    const logged = { ...CONNECTED, detail: "logat la master" };
    await playState(page, { ...logged, status: "conectare", detail: "aștept răspunsul masterului (cel mult 15 s)" });
    await screenshot(page, "radio-conectare");
    await playState(page, logged);
    await screenshot(page, "radio-conectat");
    await playState(page, { ...logged, talker: "2260001", talkerCallsign: "YO3XYZ", talkerName: "Ion", outLevel: 0.15 });
    await page.waitForTimeout(200);
    await screenshot(page, "radio-receptie");
    await playState(page, { ...logged, transmitting: true, inLevel: 0.2 });
    await page.waitForTimeout(200);
    await screenshot(page, "radio-emisie");
    await playState(page, { ...logged, status: "conectare", detail: "reautentificare: aștept răspunsul masterului (cel mult 15 s)",
      transmitCut: "emisie întreruptă de conexiune (masterul se închide); apasă din nou ca să vorbești" });
    await screenshot(page, "radio-emisie-intrerupta");
    await playState(page, { ...logged, status: "eroare",
      detail: "masterul a refuzat autentificarea (parola?) — verifică parola hotspot din profil" });
    await screenshot(page, "radio-eroare");
    for (const [name, file] of [["Profiluri", "profiluri"], ["Talkgroups", "talkgroups"], ["Setări", "setari"], ["Jurnal", "jurnal"]]) {
      await tab(page, name);
      await screenshot(page, file);
    }
    await page.context().close();
  });
});
