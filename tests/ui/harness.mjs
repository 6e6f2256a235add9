// What the page tests share: the real program in browser mode with a
// temporary HOME, Debian's chromium, pages at the window's size, and a way to
// play the session's state to the page without a network.
//
//   const prog = await startProgram();     // once per file
//   const browser = await openBrowser();   // once per file
//   const page = await newPage(browser, prog.url, { state: CONNECTED });
//   await playState(page, { ...CONNECTED, talker: "2260001" });
import { spawn } from "node:child_process";
import { after, before } from "node:test";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const CHROMIUM = "/usr/bin/chromium";
export const program = process.env.CORVIMESH_DESKTOP;
export const screens = process.env.CORVIMESH_SCREENS;
export const WINDOW = { width: 460, height: 820 };

let chromium = null;
let axePath = null;
try {
  ({ chromium } = await import("playwright-core"));
  axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
} catch (e) {
  chromium = null;
}

export const skip = !program
  ? "CORVIMESH_DESKTOP is not set"
  : !chromium
    ? "playwright-core or axe-core is missing (scripts/setup.sh --test installs them)"
    : !fs.existsSync(CHROMIUM)
      ? "chromium is missing (scripts/setup.sh --test installs it)"
      : false;

export const IDLE = {
  status: "deconectat", detail: "", profile: "", profileId: "", mode: "", talkgroup: "",
  talker: "", transmitting: false, inLevel: 0, outLevel: 0, talkerCallsign: "", talkerName: "", talkerAlias: "",
};
export const CONNECTED = {
  ...IDLE, status: "conectat", detail: "logat", profile: "Acasă", profileId: "p1", mode: "DMR", talkgroup: "226",
};

export const DEFAULT_TALKGROUPS = [
  ["226", "România"], ["2261", "România regional"], ["91", "Worldwide"], ["92", "Europa"], ["9", "Local"],
];

// ---- the program --------------------------------------------------------------

export async function startProgram() {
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

export async function stopProgram(p) {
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

// The program's data back as on a first start, through its API, but for
// the settings' DMR master: a closed loopback port instead of the public
// default, so that no test can reach a network.
export const LOOPBACK_MASTER = "127.0.0.1:9";
export async function resetData(request, url) {
  const d = await (await request.get(url + "api/data")).json();
  for (const p of d.profiles || []) await request.post(url + "api/profile/delete?id=" + encodeURIComponent(p.id));
  for (const t of d.talkgroups || []) await request.post(url + "api/talkgroup/delete?id=" + encodeURIComponent(t.id));
  for (const [id, name] of DEFAULT_TALKGROUPS) await request.post(url + "api/talkgroup", { data: { id, name } });
  await request.post(url + "api/settings", {
    data: { callsign: "", dmrId: "", hotspotSuffix: "01", dmrMaster: LOOPBACK_MASTER, pttToggle: false },
  });
}

// The program and a browser for the tests of one block: started before them
// (with `reset`, the data as on a first start), handed over through `ready`,
// stopped after them.
export function programForBlock(ready, { reset = false } = {}) {
  let prog;
  let browser;
  before(async () => {
    prog = await startProgram();
    browser = await openBrowser();
    if (reset) {
      const context = await browser.newContext();
      await resetData(context.request, prog.url);
      await context.close();
    }
    ready(prog, browser);
  });
  after(async () => {
    if (browser) await browser.close();
    await stopProgram(prog);
  });
}

// ---- the browser --------------------------------------------------------------

export function openBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// A page at the window's size, with the dialogs it opens and the API
// requests it makes recorded. With `state`, the event stream plays that one
// state and stays quiet (playState plays the next ones), and the requests
// that would reach a network (connect, disconnect, talkgroup select,
// push-to-talk) are answered here.
export async function newPage(browser, url, { state, answers = {} } = {}) {
  const context = await browser.newContext({ viewport: WINDOW });
  const page = await context.newPage();
  page.dialogs = [];
  page.requests = [];
  page.errors = [];
  page.on("dialog", (d) => {
    page.dialogs.push(d.message());
    d.accept();
  });
  page.on("pageerror", (e) => page.errors.push(e.message));
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && u.pathname !== "/api/events") page.requests.push(u.pathname + u.search);
  });
  if (state) {
    await page.route("**/api/events", (route) =>
      route.fulfill({
        status: 200,
        headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
        body: "retry: 3600000\ndata: " + JSON.stringify(state) + "\n\n",
      }));
    await page.route(/\/api\/(ptt|connect|disconnect|talkgroup\/select)(\?|$)/, (route) => {
      const name = new URL(route.request().url()).pathname.slice(5);
      const answer = answers[name] || { status: 200, body: { ok: true } };
      route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify(answer.body) + "\n" });
    });
  }
  await page.goto(url);
  if (state) await page.waitForFunction((s) => typeof state !== "undefined" && state.status === s, state.status);
  return page;
}

// The next state, as the event stream would bring it.
export async function playState(page, st) {
  await page.evaluate((s) => setState(s), st);
}

export async function tab(page, name) {
  await page.getByRole("tab", { name }).click();
}

// Gives requests that should not happen the time to show up.
export function settle(page) {
  return page.waitForTimeout(250);
}

// Waits (bounded) until `fn` holds of the page's recorded requests.
export async function waitRequests(page, prefix, count) {
  for (let i = 0; i < 100 && page.requests.filter((r) => r.startsWith(prefix)).length < count; i++) {
    await page.waitForTimeout(30);
  }
  await settle(page);
  return page.requests.filter((r) => r.startsWith(prefix));
}

// axe-core over what is shown now; the violations, each as "rule: targets".
export async function axeViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => axe.run(document, { resultTypes: ["violations"] }));
  return result.violations.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", "));
}

export async function screenshot(page, name, { fullPage = false } = {}) {
  if (!screens) return;
  fs.mkdirSync(screens, { recursive: true });
  await page.waitForTimeout(250);  // the meter's and the glow's transitions
  await page.screenshot({ path: path.join(screens, name + ".png"), fullPage });
}

// The id of the focused element (or its tag when it has none).
export function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el ? el.id || el.tagName.toLowerCase() : "";
  });
}
