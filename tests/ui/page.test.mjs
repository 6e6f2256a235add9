// The page in Debian's chromium, against the real program in browser mode.
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/
//   CORVIMESH_SCREENS=<folder>   also saves screenshots of three tabs there
//
// The program runs with a temporary HOME and no display, on 127.0.0.1 port 0.
// Where a test needs a connected session, the event stream is replaced by a
// recorded one through request interception, and push-to-talk requests are
// answered by the test: nothing is sent to a network.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const CHROMIUM = "/usr/bin/chromium";
const program = process.env.CORVIMESH_DESKTOP;
const screens = process.env.CORVIMESH_SCREENS;

let chromium = null;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  chromium = null;
}
const skip = !program
  ? "CORVIMESH_DESKTOP is not set"
  : !chromium
    ? "playwright-core is missing (scripts/setup.sh --test installs it)"
    : !fs.existsSync(CHROMIUM)
      ? "chromium is missing (scripts/setup.sh --test installs it)"
      : false;

const IDLE = {
  status: "deconectat", detail: "", profile: "", profileId: "", mode: "", talkgroup: "",
  talker: "", transmitting: false, inLevel: 0, outLevel: 0,
};
const CONNECTED = {
  ...IDLE, status: "conectat", detail: "logat", profile: "Acasă", profileId: "p1", mode: "DMR", talkgroup: "226",
};

// ---- the program ------------------------------------------------------------

async function startProgram() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "corvimesh-ui-"));
  const env = { ...process.env, HOME: home, BROWSER: "true" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.APPDATA;
  const child = spawn(program, ["-browser", "-addr", "127.0.0.1:0"], { env, stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no URL within 30 s; stderr:\n" + err)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error("program ended (" + code + ") before its URL; stderr:\n" + err));
    });
  });
  return { child, url, home };
}

async function stopProgram(p) {
  if (!p) return;
  const exited = new Promise((resolve) => {
    if (p.child.exitCode !== null) resolve();
    p.child.on("exit", resolve);
  });
  // Enter confirms the information box that keeps the program running.
  p.child.stdin.end("\n");
  const timer = setTimeout(() => p.child.kill("SIGKILL"), 15000);
  await exited;
  clearTimeout(timer);
  fs.rmSync(p.home, { recursive: true, force: true });
}

// ---- the browser ------------------------------------------------------------

async function openBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// A page with the dialogs it shows and the API requests it makes recorded.
async function newPage(browser, url, { events } = {}) {
  const context = await browser.newContext({ viewport: { width: 460, height: 820 } });
  const page = await context.newPage();
  page.dialogs = [];
  page.requests = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    d.accept();
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/events") page.requests.push(u.pathname + u.search);
  });
  if (events) {
    // A recorded stream: one event, then the browser reconnects by itself.
    await page.route("**/api/events", (route) =>
      route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
        body: "data: " + JSON.stringify(events) + "\n\n",
      }));
    // The program is not connected: push-to-talk is answered here.
    await page.route(/\/api\/ptt/, (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}\n' }));
  }
  await page.goto(url);
  return page;
}

// The button reads "APASĂ" before the first event too: wait for the event.
async function waitConnected(page) {
  await page.waitForFunction(() => document.getElementById("ptt").getAttribute("aria-disabled") === "false");
}

const ptts = (page) => page.requests.filter((r) => r.startsWith("/api/ptt"));

// Gives requests that should not happen the time to show up.
async function settle(page) {
  await page.waitForTimeout(300);
}

// Waits (bounded) for the push-to-talk requests to reach `want`, then a
// little longer for any extra one, and compares.
async function expectPtts(page, want) {
  for (let i = 0; i < 100 && ptts(page).length < want.length; i++) await page.waitForTimeout(50);
  await settle(page);
  assert.deepEqual(ptts(page), want);
}

async function tab(page, name) {
  await page.getByRole("tab", { name }).click();
}

// ---- tests --------------------------------------------------------------------

describe("page", { skip }, () => {
  let prog;
  let browser;

  before(async () => {
    prog = await startProgram();
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    await stopProgram(prog);
  });

  test("before the first event, then the real first event while disconnected", async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    let held;
    const gotStream = new Promise((resolve) => {
      page.route("**/api/events", (route) => {
        held = route;
        resolve();
      });
    });
    await page.goto(prog.url);
    await gotStream;
    assert.equal(await page.textContent("#status"), "pornire…");
    assert.equal(await page.textContent("#ptt"), "APASĂ");
    assert.ok(await page.$eval("#ptt", (b) => b.classList.contains("off")));
    assert.equal(await page.title(), "Corvimesh");

    await held.continue();
    await page.waitForFunction(() => document.getElementById("status").textContent === "deconectat");
    assert.equal(await page.textContent("#ptt"), "—");
    assert.equal(await page.textContent("#tgName"), "neconectat");
    assert.equal(await page.textContent("#tgLabel"), "—");
    assert.equal(await page.textContent("#pttHint"), "conectează-te întâi");
    assert.equal(await page.textContent("#talker"), "nimeni pe recepție");
    assert.equal(await page.getAttribute("#dot", "class"), "dot");
    assert.equal(await page.$eval("#dot", (d) => getComputedStyle(d).backgroundColor), "rgb(139, 147, 167)");
    await context.close();
  });

  test("nothing is sent while not connected", async () => {
    const page = await newPage(browser, prog.url);
    await page.waitForFunction(() => document.getElementById("ptt").textContent === "—");
    await page.hover("#ptt");
    await page.mouse.down();
    await page.mouse.up();
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await expectPtts(page, []);
    await page.context().close();
  });

  test("hold to talk: release outside the button and window blur both stop", async () => {
    const page = await newPage(browser, prog.url, { events: CONNECTED });
    await waitConnected(page);
    // The name comes with the data, which may arrive after the event.
    await page.waitForFunction(() => document.getElementById("tgName").textContent === "România");
    assert.equal(await page.textContent("#pttHint"), "ține apăsat ca să vorbești");

    // Press, slide off the button, let go elsewhere.
    await page.hover("#ptt");
    await page.mouse.down();
    await page.mouse.move(10, 10, { steps: 5 });
    await page.mouse.up();
    await expectPtts(page, ["/api/ptt?on=1", "/api/ptt?on=0"]);

    // Press, then the window loses focus.
    await page.hover("#ptt");
    await page.mouse.down();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    const both = ["/api/ptt?on=1", "/api/ptt?on=0", "/api/ptt?on=1", "/api/ptt?on=0"];
    await expectPtts(page, both);
    await page.mouse.up();
    await expectPtts(page, both);
    await page.context().close();
  });

  test("space bar: one request per hold, none from an input, no button pressed by it", async () => {
    const page = await newPage(browser, prog.url, { events: CONNECTED });
    await waitConnected(page);

    // A held key repeats; only the first press and the release count.
    await page.keyboard.down("Space");
    for (let i = 0; i < 5; i++) await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await expectPtts(page, ["/api/ptt?on=1", "/api/ptt?on=0"]);

    // In an input field the space is text.
    await tab(page, "Talkgroups");
    await page.focus("#newTgName");
    await page.keyboard.down("Space");
    await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await settle(page);
    assert.equal(ptts(page).length, 2);
    assert.equal(await page.inputValue("#newTgName"), "  ");

    // Held while a talkgroup's "Șterge" has the focus: that button is not pressed.
    const del = page.locator("#tgList button", { hasText: "Șterge" }).first();
    await del.focus();
    await page.keyboard.down("Space");
    for (let i = 0; i < 3; i++) await page.keyboard.down("Space");
    await page.keyboard.up("Space");
    await expectPtts(page, ["/api/ptt?on=1", "/api/ptt?on=0", "/api/ptt?on=1", "/api/ptt?on=0"]);
    assert.deepEqual(page.requests.filter((r) => r.startsWith("/api/talkgroup/delete")), []);
    await page.context().close();
  });

  test("level meter and glow while transmitting", async () => {
    const page = await newPage(browser, prog.url, {
      events: { ...CONNECTED, transmitting: true, inLevel: 0.25, outLevel: 0.9 },
    });
    await page.waitForFunction(() => document.getElementById("ptt").textContent === "EMISIE");
    assert.equal(await page.$eval("#meter", (m) => m.style.width), "70%");
    assert.equal(await page.$eval("#ptt", (b) => b.style.getPropertyValue("--lvl")), "0.700");
    assert.equal(await page.getAttribute("#ptt", "aria-pressed"), "true");
    assert.ok(await page.$eval("#meterWrap", (m) => m.classList.contains("tx")));
    assert.equal(await page.$eval("#ptt", (b) => getComputedStyle(b).backgroundColor), "rgb(255, 77, 77)");
    if (screens) {
      fs.mkdirSync(screens, { recursive: true });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(screens, "radio-emisie.png") });
    }
    await page.context().close();
  });

  test("profile form: mode switching and the required fields", async () => {
    const page = await newPage(browser, prog.url);
    await tab(page, "Profiluri");
    assert.equal(await page.inputValue("#pport"), "5300");
    assert.ok(await page.isVisible("#plocal"));

    await page.selectOption("#pmode", "DMR");
    assert.equal(await page.inputValue("#pport"), "62031");
    assert.ok(!(await page.isVisible("#plocal")));
    assert.equal(await page.textContent("#lblIdentity"), "DMR ID");
    assert.equal(await page.textContent("#lblSecret"), "Parolă hotspot");

    await page.fill("#pport", "1234");
    await page.selectOption("#pmode", "ANALOG");
    assert.equal(await page.inputValue("#pport"), "1234");
    assert.equal(await page.textContent("#lblIdentity"), "Nod / indicativ");
    assert.ok(await page.isVisible("#plocal"));

    await page.fill("#phost", "svx.exemplu.ro");
    await page.fill("#pidentity", "YO3ABC");
    await page.click("#saveProfile");
    await settle(page);
    assert.deepEqual(page.dialogs, ["Nume, server și identitate sunt obligatorii."]);
    assert.deepEqual(page.requests.filter((r) => r.startsWith("/api/profile")), []);
    await page.context().close();
  });

  test("stored text is shown literally", async () => {
    const page = await newPage(browser, prog.url);
    await tab(page, "Profiluri");
    await page.fill("#pname", "<b>Acasă</b>");
    await page.fill("#phost", "svx.exemplu.ro");
    await page.fill("#pidentity", "YO3ABC");
    await page.fill("#psecret", "cheie");
    await page.click("#saveProfile");
    const row = page.locator("#profileList .item").first();
    await row.waitFor();
    assert.match(await row.textContent(), /<b>Acasă<\/b>/);
    assert.equal(await page.locator("#profileList b b").count(), 0);
    assert.match(await row.textContent(), /ANALOG · svx\.exemplu\.ro:5300/);
    assert.equal(await page.textContent("#formTitle"), "Profil nou");
    assert.equal(await page.inputValue("#pname"), "");

    await tab(page, "Talkgroups");
    await page.fill("#newTgId", "31337");
    await page.fill("#newTgName", "<i>x</i>");
    await page.click("#addTg");
    const tg = page.locator("#tgList .item", { hasText: "31337" });
    await tg.waitFor();
    assert.match(await tg.textContent(), /<i>x<\/i>/);
    assert.equal(await page.locator("#tgList i").count(), 0);
    await page.context().close();
  });

  test("reflector profile: the e-mail is kept; a changed CA is shown and accepted from the form", async () => {
    const page = await newPage(browser, prog.url);
    await tab(page, "Profiluri");
    await page.fill("#pname", "Reflector cu e-mail");
    await page.fill("#phost", "svx.exemplu.ro");
    await page.fill("#pidentity", "YO3ABC");
    await page.fill("#psecret", "cheie");
    await page.fill("#pemail", "yo3abc@exemplu.ro");
    await page.click("#saveProfile");
    const row = page.locator("#profileList .item", { hasText: "Reflector cu e-mail" });
    await row.waitFor();
    assert.equal(await page.inputValue("#pemail"), "");
    await row.getByRole("button", { name: "Editează" }).click();
    assert.equal(await page.inputValue("#pemail"), "yo3abc@exemplu.ro");
    assert.ok(!(await page.isVisible("#caField")), "nothing kept before the first log-in");
    await page.context().close();

    // The program has refused a different CA bundle for this profile.
    const offered = {
      id: "r1", name: "R", mode: "ANALOG", host: "h", port: 5300, identity: "YO3ABC", secret: "", hasSecret: true,
      caDigest: "aaaa1111bbbb2222cccc", caDigestNew: "dddd3333eeee4444ffff",
    };
    let accepted = false;
    const accepts = [];
    const context = await browser.newContext({ viewport: { width: 460, height: 820 } });
    const page2 = await context.newPage();
    await page2.route("**/api/data", (route) => {
      const p = accepted ? { ...offered, caDigest: offered.caDigestNew, caDigestNew: undefined } : offered;
      route.fulfill({
        status: 200, contentType: "application/json",
        body: JSON.stringify({ profiles: [p], talkgroups: [], settings: {}, path: "/x" }),
      });
    });
    await page2.route("**/api/profile/accept-ca*", (route) => {
      accepts.push(new URL(route.request().url()).search);
      accepted = true;
      route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}\n' });
    });
    await page2.goto(prog.url);
    await tab(page2, "Profiluri");
    const row2 = page2.locator("#profileList .item").first();
    await row2.waitFor();
    assert.match(await row2.textContent(), /certificat CA schimbat/);
    await row2.getByRole("button", { name: "Editează" }).click();
    assert.ok(await page2.isVisible("#acceptCa"));
    assert.match(await page2.textContent("#caInfo"), /amprenta dddd:3333:eeee:4444\) decât cel reținut \(aaaa:1111:bbbb:2222\)/);
    await page2.click("#acceptCa");
    await page2.locator("#acceptCa").waitFor({ state: "hidden" });
    assert.deepEqual(accepts, ["?id=r1"]);
    assert.equal(await page2.textContent("#caInfo"), "Certificatul CA reținut: dddd:3333:eeee:4444");
    await context.close();
  });

  test("sound controls in Setări: devices with implicit first, levels and the switch apply at once", async () => {
    const page = await newPage(browser, prog.url);
    // The device list is the test's, so that it does not depend on the machine.
    await page.route("**/api/devices", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ inputs: ["Microfon USB"], outputs: ["Căști <b>USB</b>", "HDMI"] }),
      }));
    await page.reload();
    await tab(page, "Setări");
    await page.waitForFunction(() => document.querySelectorAll("#sOutput option").length === 3);
    assert.deepEqual(await page.$$eval("#sInput option", (o) => o.map((x) => x.textContent)), ["implicit", "Microfon USB"]);
    assert.deepEqual(await page.$$eval("#sOutput option", (o) => o.map((x) => x.textContent)),
      ["implicit", "Căști <b>USB</b>", "HDMI"]);
    assert.equal(await page.inputValue("#sInput"), "");
    assert.equal(await page.textContent("#sMicGainVal"), "+6 dB");
    assert.equal(await page.textContent("#sVolumeVal"), "0 dB");
    assert.ok(await page.isChecked("#sNoise"));

    const saved = async () => (await (await page.request.get(prog.url + "api/data")).json()).settings;
    const audioPosts = () => page.requests.filter((r) => r === "/api/audio").length;
    await page.fill("#sVolume", "-8");
    await page.waitForFunction(() => document.getElementById("sVolumeVal").textContent === "-8 dB");
    for (let i = 0; i < 100 && (await saved()).volumeDb !== -8; i++) await page.waitForTimeout(50);
    assert.equal((await saved()).volumeDb, -8);

    await page.selectOption("#sOutput", "Căști <b>USB</b>");
    for (let i = 0; i < 100 && (await saved()).outputDevice === ""; i++) await page.waitForTimeout(50);
    assert.equal((await saved()).outputDevice, "Căști <b>USB</b>");
    await page.uncheck("#sNoise");
    for (let i = 0; i < 100 && (await saved()).noiseSuppression; i++) await page.waitForTimeout(50);
    assert.equal((await saved()).noiseSuppression, false);
    assert.equal(audioPosts(), 3);
    assert.deepEqual(page.dialogs, []);

    // Put back what other tests expect of the program.
    await page.request.post(prog.url + "api/audio", {
      data: { outputDevice: "", volumeDb: 0, noiseSuppression: true },
    });
    await page.context().close();
  });

  test("push-to-talk refused by the program shows why under the button", async () => {
    const page = await newPage(browser, prog.url, { events: CONNECTED });
    await page.route(/\/api\/ptt/, (route) =>
      route.fulfill({
        status: 400,
        contentType: "application/json",
        body: '{"error":"nu există microfon: Corvimesh poate doar să asculte"}\n',
      }));
    await waitConnected(page);
    await page.hover("#ptt");
    await page.mouse.down();
    await page.waitForFunction(
      () => document.getElementById("pttHint").textContent === "nu există microfon: Corvimesh poate doar să asculte");
    await page.mouse.up();
    assert.deepEqual(page.dialogs, []);
    await page.context().close();
  });

  test("without a sound device the Radio card says why, and says so when one appears", async () => {
    const detail = "nu găsesc nicio placă de sunet; verifică serverul de sunet (Device unavailable)";
    const page = await newPage(browser, prog.url, { events: { ...CONNECTED, soundAvailable: false, soundDetail: detail } });
    await page.waitForFunction((d) => document.getElementById("sound").textContent === d, detail);
    assert.equal(await page.isVisible("#sound"), true);
    // The next stream, once the browser reconnects, has the device.
    await page.unroute("**/api/events");
    await page.route("**/api/events", (route) =>
      route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
        body: "data: " + JSON.stringify({ ...CONNECTED, soundAvailable: true, soundDetail: "" }) + "\n\n",
      }));
    await page.waitForFunction(() => document.getElementById("sound").textContent === "placa de sunet găsită",
      null, { timeout: 10000 });
    await page.context().close();
  });

  test("screenshots of three tabs", { skip: !screens && "CORVIMESH_SCREENS is not set" }, async () => {
    fs.mkdirSync(screens, { recursive: true });
    const page = await newPage(browser, prog.url);
    await page.waitForFunction(() => document.getElementById("status").textContent === "deconectat");
    await page.screenshot({ path: path.join(screens, "radio.png") });
    await tab(page, "Profiluri");
    await page.screenshot({ path: path.join(screens, "profiluri.png") });
    await tab(page, "Setări");
    await page.screenshot({ path: path.join(screens, "setari.png") });
    await page.locator("#audioCard").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(screens, "setari-sunet.png") });
    await page.screenshot({ path: path.join(screens, "setari-intreg.png"), fullPage: true });
    await page.context().close();
  });
});
