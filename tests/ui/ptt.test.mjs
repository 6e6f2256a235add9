// Setări → Emisie beyond the latching switch, in Debian's chromium against
// the real program (no display: the key cannot be global there, so the page
// takes it while it has focus).
//
//   CORVIMESH_DESKTOP=<path of corvimesh-desktop> node --test tests/ui/ptt.test.mjs
import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  CONNECTED, axeViolations, newPage, programForBlock, resetData, skip, tab, waitRequests,
} from "./harness.mjs";

describe("push-to-talk settings", { skip }, () => {
  let prog;
  let browser;

  programForBlock((p, b) => ([prog, browser] = [p, b]));

  const settings = async (page) => (await (await page.request.get(prog.url + "api/data")).json()).settings;
  async function until(page, fn) {
    for (let i = 0; i < 300 && !fn(await settings(page)); i++) await page.waitForTimeout(30);
    assert.ok(fn(await settings(page)), JSON.stringify(await settings(page)));
  }
  async function fresh(state) {
    const page = await newPage(browser, prog.url, state ? { state } : {});
    await resetData(page.request, prog.url);
    await page.request.post(prog.url + "api/inputs/settings", {
      data: { pttKey: "", pttSerialPort: "", pttHidAdapter: "", vox: false, pttTones: false },
    });
    await page.evaluate(() => loadData());
    await tab(page, "Setări");
    return page;
  }

  test("the key is chosen by pressing it, by keyboard alone, and the page says where it works", async () => {
    const page = await fresh();
    assert.equal(await page.textContent("#pttKeyBtn"), "niciuna");
    await page.focus("#pttKeyBtn");
    await page.keyboard.press("Enter");
    assert.equal(await page.textContent("#pttKeyBtn"), "apasă tasta dorită… (Esc renunță)");
    await page.keyboard.press("Escape");  // changes nothing
    assert.equal(await page.textContent("#pttKeyBtn"), "niciuna");

    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Alt+KeyT");
    await until(page, (s) => s.pttKey === "Ctrl+Alt+T");
    await page.waitForFunction(() => $("pttKeyBtn").textContent === "Ctrl+Alt+T");
    assert.equal(await page.textContent("#pttKeyWhere"),
      "Tasta merge doar cât fereastra Corvimesh e în față: nu există un ecran X (DISPLAY)");

    // A modifier alone is no key; the right Ctrl pressed and let go alone is one.
    await page.click("#pttKeyBtn");
    await page.keyboard.down("ControlRight");
    await page.keyboard.up("ControlRight");
    await until(page, (s) => s.pttKey === "RightCtrl");

    await page.click("#pttKeyClear");
    await until(page, (s) => !s.pttKey);
    await page.waitForFunction(() => $("pttKeyBtn").textContent === "niciuna");
    assert.equal(await page.isHidden("#pttKeyWhere"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "pttKeyBtn", "focus kept near");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("the chosen key transmits while the window has focus, one press for a held key", async () => {
    const page = await fresh(CONNECTED);
    await page.request.post(prog.url + "api/inputs/settings", { data: { pttKey: "F9" } });
    await page.evaluate(() => loadData().then(loadPttInputs));
    await tab(page, "Radio");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.down("F9");
    await page.keyboard.down("F9");  // a repeat
    await page.keyboard.up("F9");
    await page.keyboard.press("Control+F9");  // not the chosen key
    assert.deepEqual(await waitRequests(page, "/api/ptt?", 2), ["/api/ptt?on=1", "/api/ptt?on=0"]);
    await page.context().close();
  });

  test("the serial line, VOX and the tones are saved as they change; axe finds nothing", async () => {
    const page = await fresh();
    assert.equal(await page.isDisabled("#pttSerialLine"), true, "no line without a port");
    assert.equal(await page.isDisabled("#pttVoxThreshold"), true);
    await page.check("#pttVox");
    await until(page, (s) => s.vox === true);
    await page.waitForFunction(() => !$("pttVoxThreshold").disabled);
    await page.focus("#pttVoxThreshold");
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowLeft");
    await page.$eval("#pttVoxThreshold", (el) => el.dispatchEvent(new Event("change")));
    await until(page, (s) => s.voxThresholdDb === -40);
    assert.equal(await page.textContent("#pttVoxThresholdVal"), "Pragul VOX: -40 dBFS");
    await page.check("#pttTones");
    await until(page, (s) => s.pttTones === true);
    // A port saved while unplugged stays chosen, said to be missing.
    await page.request.post(prog.url + "api/inputs/settings", { data: { pttSerialPort: "/dev/ttyUSB-corvimesh" } });
    await page.evaluate(() => loadData().then(loadPttInputs));
    await page.waitForFunction(() => !$("pttSerialLine").disabled);
    assert.equal(await page.$eval("#pttSerialPort", (el) => el.selectedOptions[0].textContent),
      "/dev/ttyUSB-corvimesh (nu e conectat)");
    await page.selectOption("#pttSerialLine", "DCD");
    await until(page, (s) => s.pttSerialLine === "DCD");
    await page.waitForFunction(() => !$("pttSerialProblem").hidden);
    assert.equal(await page.textContent("#pttSerialProblem"), "portul /dev/ttyUSB-corvimesh nu există");
    assert.deepEqual(await axeViolations(page), []);
    assert.deepEqual(page.errors, []);
    await page.request.post(prog.url + "api/inputs/settings", { data: { pttSerialPort: "", vox: false, pttTones: false } });
    await page.context().close();
  });
});
