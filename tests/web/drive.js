// Drives the page in Debian's chromium (headless) through puppeteer-core,
// step by step as a scenario file says, for tests/web/browser_test.py.
//   node drive.js SCENARIO.json
// The scenario: { "url": the page's first address, "out": a folder for what the steps
// save, "fake_audio": a WAV the fake capture device plays (or null),
// "steps": [...] }. Each step is an object with one of these keys:
//   goto QUERY           load the page again with that query (?program=...)
//   wait_ended           wait until the run has ended; its status is noted
//   wait_downloads N     wait until the page has offered N downloads
//   wait_stable MS       wait until the program's screen stays the same MS
//   sleep MS
//   type TEXT            keys typed into the canvas (puppeteer key names
//   press KEY            for press: Enter, ArrowUp, F12, ...)
//   choose FILE          a file chosen in the page's file field
//   drop FILE            a file dropped onto the page
//   screen NAME          the program's screen (RGBA through the DAC) and
//                        the canvas's pixels, as NAME.screen.rgba and
//                        NAME.canvas.rgba (800 x 600 x 4 bytes each)
//   read_file [PATH, NAME]  a file of the page's file system, saved as NAME
//   storage NAME         the page's localStorage as JSON
//   page_shot NAME       a screenshot of the whole page (PNG)
// It prints one JSON line: the runs' exit statuses, the downloads, the log.
"use strict";
const fs = require("fs");
const path = require("path");
const puppeteer = require("puppeteer-core");

async function main() {
  const scenario = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const out = scenario.out;
  const args = [
    "--no-sandbox",
    "--autoplay-policy=no-user-gesture-required",
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    "--no-first-run",
    "--disable-background-timer-throttling",
  ];
  if (scenario.fake_audio) args.push(`--use-file-for-fake-audio-capture=${scenario.fake_audio}`);
  const browser = await puppeteer.launch({
    executablePath: scenario.chromium || "/usr/bin/chromium",
    headless: true,
    args,
    userDataDir: path.join(out, "profile"),
    protocolTimeout: 120000,
  });
  const result = { statuses: [], downloads: [], log: "", errors: [] };
  let page = null;
  try {
    page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 760 });
    page.on("pageerror", (e) => result.errors.push(String(e.message || e)));
    const cdp = await page.createCDPSession();
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: out, eventsEnabled: true });
    const timeout = scenario.timeout_ms || 120000;
    await page.goto(scenario.url, { waitUntil: "load" });
    const base = scenario.url.replace(/\?.*$/, "");
    for (const step of scenario.steps) {
      const [op, arg] = Object.entries(step)[0];
      if (op === "goto") {
        await page.goto(base + arg, { waitUntil: "load" });
      } else if (op === "wait_ended") {
        await page.waitForFunction(() => freqtide.run && freqtide.run.ended, { timeout, polling: 100 });
        result.statuses.push(await page.evaluate(() => freqtide.run.exitStatus));
      } else if (op === "wait_downloads") {
        await page.waitForFunction((n) => freqtide.downloads.length >= n, { timeout, polling: 100 }, arg);
        // The browser has the file once its download is complete.
        const names = await page.evaluate(() => freqtide.downloads.slice());
        for (const name of names) {
          const deadline = Date.now() + timeout;
          while (!fs.existsSync(path.join(out, name))) {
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
      } else if (op === "sleep") {
        await new Promise((r) => setTimeout(r, arg));
      } else if (op === "type") {
        await page.focus("#screen");
        await page.keyboard.type(arg, { delay: 30 });
      } else if (op === "press") {
        await page.focus("#screen");
        await page.keyboard.press(arg);
      } else if (op === "choose") {
        const input = await page.$("#file");
        await input.uploadFile(arg);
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
      } else if (op === "screen") {
        const pixels = await page.evaluate(() => {
          const s = freqtide.screen();
          const c = document.getElementById("screen").getContext("2d").getImageData(0, 0, 800, 600).data;
          const b64 = (a) => { let t = ""; for (let i = 0; i < a.length; i += 0x8000) t += String.fromCharCode.apply(null, a.subarray(i, i + 0x8000)); return btoa(t); };
          return { screen: b64(s), canvas: b64(new Uint8Array(c.buffer)) };
        });
        fs.writeFileSync(path.join(out, arg + ".screen.rgba"), Buffer.from(pixels.screen, "base64"));
        fs.writeFileSync(path.join(out, arg + ".canvas.rgba"), Buffer.from(pixels.canvas, "base64"));
      } else if (op === "read_file") {
        const b64 = await page.evaluate((p) => {
          const d = freqtide.run.module.FS.readFile(p);
          let t = "";
          for (let i = 0; i < d.length; i += 0x8000) t += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
          return btoa(t);
        }, arg[0]);
        fs.writeFileSync(path.join(out, arg[1]), Buffer.from(b64, "base64"));
      } else if (op === "storage") {
        const s = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)));
        fs.writeFileSync(path.join(out, arg), s);
      } else if (op === "page_shot") {
        await page.screenshot({ path: path.join(out, arg) });
      } else {
        throw new Error(`unknown step ${op}`);
      }
    }
    result.downloads = await page.evaluate(() => freqtide.downloads.slice());
    result.log = await page.evaluate(() => document.getElementById("log").textContent);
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
  }
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch((e) => {
  process.stderr.write(`drive.js: ${e.stack || e}\n`);
  process.exit(1);
});
