// Drives the page in a real browser, headless, through puppeteer-core:
// Debian's chromium (over the DevTools protocol) or firefox-esr (over
// WebDriver BiDi), step by step as a scenario file says, for
// tests/web/browser_test.py.
//   node drive.js SCENARIO.json
// The scenario: { "url": the page's first address, "out": a folder for what
// the steps save (downloads land there too), "browser": "chromium" or
// "firefox", "fake_audio": a WAV chromium's fake capture device plays (or
// null; firefox's fake device plays a tone of its own), "mic": "grant"
// (default), "deny" or "ask" (the browser's question is never answered),
// "real_mic": true (firefox hears the sound server's microphone, the one
// its environment names, instead of its fake device), "viewport": [w, h],
// "http_cache": false (the browser keeps no copies of what it fetched),
// "service_worker": false (the page runs without its offline copy),
// "steps": [...] }. Each step is an object with one of
// these keys:
//   goto QUERY           load the page again with that query (?program=...)
//   reload               load the page again as it is
//   wait_ended           wait until the run has ended; its status is noted
//   wait_downloads N     wait until the page has offered N downloads
//   wait_stable MS       wait until the program's screen stays the same MS
//   wait_for EXPR        wait until the page's expression is true
//   sleep MS
//   type TEXT            keys typed into the canvas (puppeteer key names
//   press KEY            for press: Enter, ArrowUp, F12, ...)
//   key KEY              a key pressed wherever the focus is (Tab, Shift+Tab)
//   focus SELECTOR       the focus on an element
//   click SELECTOR
//   fill [SELECTOR, TEXT]  an input or text area's value typed in
//   select [SELECTOR, VALUE]
//   choose FILE          a file chosen in the page's sound file field
//   upload [SELECTOR, FILE]  a file chosen in a file field
//   drop FILE            a file dropped onto the page
//   eval [NAME, EXPR]    the page's expression's value, kept as values[NAME]
//   screen NAME          the program's screen (RGBA through the DAC) and
//                        the canvas's pixels, as NAME.screen.rgba and
//                        NAME.canvas.rgba (800 x 600 x 4 bytes each)
//   storage NAME         the page's localStorage as JSON
//   page_shot NAME       a screenshot of the whole page (PNG)
//   kill PID             ends a process (the page's server)
//   installability       (chromium) the browser's reasons not to offer to
//                        install the page, kept as values.installability
// It prints one JSON line: the runs' exit statuses, the downloads, the log,
// the values.
"use strict";
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

async function launch(scenario, out) {
  const mic = scenario.mic || "grant";
  if (scenario.browser === "firefox") {
    const prefs = {
      "browser.download.dir": out,
      "browser.download.folderList": 2,
      "browser.download.useDownloadDir": true,
      "browser.download.always_ask_before_handling_new_types": false,
      "browser.helperApps.neverAsk.saveToDisk": "image/png,image/gif,text/plain,application/octet-stream",
      "media.autoplay.default": 0,
      "media.autoplay.blocking_policy": 0,
      "media.autoplay.block-webaudio": false,
      "media.navigator.streams.fake": !scenario.real_mic,
    };
    if (mic === "grant") prefs["media.navigator.permission.disabled"] = true;
    if (scenario.service_worker === false) prefs["dom.serviceWorkers.enabled"] = false;
    if (scenario.http_cache === false) {
      prefs["browser.cache.disk.enable"] = false;
      prefs["browser.cache.memory.enable"] = false;
    }
    if (mic === "deny") prefs["permissions.default.microphone"] = 2;
    return puppeteer.launch({
      browser: "firefox",
      executablePath: scenario.firefox || "/usr/bin/firefox-esr",
      headless: true,
      userDataDir: path.join(out, "profile"),
      extraPrefsFirefox: prefs,
      protocolTimeout: 120000,
    });
  }
  const args = [
    "--autoplay-policy=no-user-gesture-required",
    "--use-fake-device-for-media-stream",
    "--no-first-run",
    "--disable-background-timer-throttling",
  ];
  // Chromium's sandbox cannot run as root.
  if (process.geteuid && process.geteuid() === 0) args.push("--no-sandbox");
  if (mic === "grant") args.push("--use-fake-ui-for-media-stream");
  if (mic === "deny") args.push("--deny-permission-prompts");
  if (scenario.fake_audio) args.push(`--use-file-for-fake-audio-capture=${scenario.fake_audio}`);
  return puppeteer.launch({
    executablePath: scenario.chromium || "/usr/bin/chromium",
    headless: true,
    args,
    userDataDir: path.join(out, "profile"),
    protocolTimeout: 120000,
  });
}

async function main() {
  const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const out = scenario.out;
  const firefox = scenario.browser === "firefox";
  const browser = await launch(scenario, out);
  const result = { statuses: [], downloads: [], log: "", errors: [], values: {} };
  let page = null;
  try {
    page = await browser.newPage();
    const [w, h] = scenario.viewport || [1000, 760];
    await page.setViewport({ width: w, height: h });
    page.on("pageerror", (e) => result.errors.push(String(e.message || e)));
    if (scenario.http_cache === false && !firefox) await page.setCacheEnabled(false);
    if (scenario.service_worker === false && !firefox) await page.setBypassServiceWorker(true);
    let cdp = null;
    if (!firefox) {
      cdp = await page.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: out, eventsEnabled: true });
      if (scenario.mic === "ask") {
        // No answer ever comes: the question stays open.
        await cdp.send("Browser.setPermission", { permission: { name: "audioCapture" }, setting: "prompt" }).catch(() => {});
      }
    }
    const timeout = scenario.timeout_ms || 120000;
    await page.goto(scenario.url, { waitUntil: "load" });
    const base = scenario.url.replace(/\?.*$/, "");
    for (const step of scenario.steps) {
      const [op, arg] = Object.entries(step)[0];
      if (op === "goto") {
        await page.goto(base + arg, { waitUntil: "load" });
      } else if (op === "reload") {
        await page.reload({ waitUntil: "load" });
      } else if (op === "wait_ended") {
        await page.waitForFunction(() => freqtide.run && freqtide.run.ended, { timeout, polling: 100 });
        result.statuses.push(await page.evaluate(() => freqtide.run.exitStatus));
      } else if (op === "wait_downloads") {
        await page.waitForFunction((n) => freqtide.downloads.length >= n, { timeout, polling: 100 }, arg);
        // The browser has the file once its download is complete.
        const names = await page.evaluate(() => freqtide.downloads.slice());
        for (const name of names) {
          const deadline = Date.now() + timeout;
          while (!fs.existsSync(path.join(out, name)) || fs.existsSync(path.join(out, name + ".part"))) {
            if (Date.now() > deadline) throw new Error(`the download ${name} never arrived`);
            await new Promise((r) => setTimeout(r, 100));
          }
        }
      } else if (op === "wait_stable") {
        await page.waitForFunction(() => freqtide.run && freqtide.run.module && freqtide.screen(), { timeout, polling: 100 });
        let last = null, since = Date.now();
        const deadline = Date.now() + timeout;
        for (;;) {
          const now = await page.evaluate(() => {
            const s = freqtide.screen();
            let h = 0;
            for (let i = 0; i < s.length; i += 4) h = (h * 31 + s[i] + (s[i + 1] << 8) + (s[i + 2] << 16)) | 0;
            return h;
          });
          if (now !== last) { last = now; since = Date.now(); }
          if (Date.now() - since >= arg) break;
          if (Date.now() > deadline) throw new Error("the screen never settled");
          await new Promise((r) => setTimeout(r, 50));
        }
      } else if (op === "wait_for") {
        await page.waitForFunction(arg, { timeout, polling: 100 }).catch(async (e) => {
          const said = await page.evaluate(() => JSON.stringify(freqtide.said)).catch(() => "");
          throw new Error(`waiting for ${arg}: ${e.message}; the page said ${said}`);
        });
      } else if (op === "sleep") {
        await new Promise((r) => setTimeout(r, arg));
      } else if (op === "type") {
        await page.focus("#screen");
        await page.keyboard.type(arg, { delay: 30 });
      } else if (op === "press") {
        await page.focus("#screen");
        await page.keyboard.press(arg);
      } else if (op === "key") {
        const parts = arg.split("+");
        for (const k of parts.slice(0, -1)) await page.keyboard.down(k);
        await page.keyboard.press(parts[parts.length - 1]);
        for (const k of parts.slice(0, -1).reverse()) await page.keyboard.up(k);
      } else if (op === "focus") {
        await page.focus(arg);
      } else if (op === "click") {
        await page.click(arg);
      } else if (op === "fill") {
        await page.focus(arg[0]);
        await page.evaluate((sel) => { document.querySelector(sel).value = ""; }, arg[0]);
        await page.keyboard.type(arg[1]);
      } else if (op === "select") {
        await page.select(arg[0], arg[1]);
      } else if (op === "choose" || op === "upload") {
        const [sel, file] = op === "choose" ? ["#file", arg] : arg;
        const input = await page.$(sel);
        await input.uploadFile(file);
      } else if (op === "drop") {
        const bytes = fs.readFileSync(arg).toString("base64");
        await page.evaluate((b64, name) => {
          const s = atob(b64);
          const data = new Uint8Array(s.length);
          for (let i = 0; i < s.length; ++i) data[i] = s.charCodeAt(i);
          const dt = new DataTransfer();
          dt.items.add(new File([data], name, { type: "audio/wav" }));
          const target = document.getElementById("screen");
          target.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true }));
          target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true }));
        }, bytes, path.basename(arg));
      } else if (op === "eval") {
        result.values[arg[0]] = await page.evaluate(arg[1]);
      } else if (op === "screen") {
        const pixels = await page.evaluate(() => {
          const s = freqtide.screen();
          const c = document.getElementById("screen").getContext("2d").getImageData(0, 0, 800, 600).data;
          const b64 = (a) => { let t = ""; for (let i = 0; i < a.length; i += 0x8000) t += String.fromCharCode.apply(null, a.subarray(i, i + 0x8000)); return btoa(t); };
          return { screen: b64(s), canvas: b64(new Uint8Array(c.buffer)) };
        });
        fs.writeFileSync(path.join(out, arg + ".screen.rgba"), Buffer.from(pixels.screen, "base64"));
        fs.writeFileSync(path.join(out, arg + ".canvas.rgba"), Buffer.from(pixels.canvas, "base64"));
      } else if (op === "storage") {
        const s = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
        fs.writeFileSync(path.join(out, arg), s);
      } else if (op === "page_shot") {
        await page.screenshot({ path: path.join(out, arg) });
      } else if (op === "kill") {
        process.kill(arg, "SIGTERM");
        await new Promise((r) => setTimeout(r, 300));
      } else if (op === "installability") {
        const r = await cdp.send("Page.getInstallabilityErrors");
        result.values.installability = r.installabilityErrors.map((e) => e.errorId);
      } else {
        throw new Error(`unknown step ${op}`);
      }
    }
    result.downloads = await page.evaluate(() => freqtide.downloads.slice());
    result.log = await page.evaluate(() => document.getElementById("log").textContent);
    result.said = await page.evaluate(() => freqtide.said);
  } catch (e) {
    // What the page said, for the failure's message.
    if (page) {
      const said = await page.evaluate(() => document.getElementById("log").textContent + "\n" +
        document.getElementById("status").textContent).catch(() => "");
      process.stderr.write(`the page's log:\n${said}\nerrors: ${result.errors.join("; ")}\n`);
    }
    throw e;
  } finally {
    await browser.close();
    // Each run has a profile of its own; a browser's is hundreds of MB.
    fs.rmSync(path.join(out, "profile"), { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch((e) => {
  process.stderr.write(`drive.js: ${e.stack || e}\n`);
  process.exit(1);
});
