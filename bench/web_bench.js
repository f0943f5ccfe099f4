// The browser build's figures, beside the native program's: the fast
// clock's throughput in the page (seconds of sound analysed per second of
// the page's main-thread CPU, and per second of wall time), and the CPU of
// a live page at the defaults (realtime clock, demo signal, the canvas
// drawn) in Debian's chromium and firefox-esr, all of the browser's
// processes counted, against the native program in a window under Xvfb
// over the same minutes (its own CPU, and with the X server's). Serves
// build-web/site itself and drives the browsers headless through
// tests/web's puppeteer-core (firefox over WebDriver BiDi).
// The page is shown at the size of the X server's screen (1280 x 1024), so
// that its picture is at 1:1 as the native window's is.
//   node bench/web_bench.js [--seconds S] [--realtime-seconds S]
//                           [--only throughput,live] [--browsers chromium,firefox]
//                           [--site DIR]
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const root = path.join(__dirname, "..");
const puppeteer = require(path.join(root, "tests/web/node_modules/puppeteer-core"));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}
const SECONDS = Number(option("--seconds", 60));
const LIVE_SECONDS = Number(option("--realtime-seconds", 60));
const ONLY = option("--only", "throughput,live").split(",");
const BROWSERS = option("--browsers", "chromium,firefox").split(",");
const NATIVE = path.join(root, "build");
const SITE = path.resolve(option("--site", path.join(root, "build-web/site")));
const SCREEN = [1280, 1024];

function serve(site) {
  return new Promise((resolve, reject) => {
    const p = spawn("python3", ["-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site],
                    { stdio: ["ignore", "pipe", "ignore"] });
    p.stdout.once("data", (d) => {
      const m = /port (\d+)/.exec(String(d));
      if (!m) return reject(new Error("no server: " + d));
      resolve({ url: `http://127.0.0.1:${m[1]}/index.html`, stop: () => p.kill() });
    });
  });
}

// CPU seconds (user and system) of a process and all its descendants, from
// /proc.
function treeCpu(root) {
  const tick = 100; // USER_HZ
  const parents = {};
  for (const d of fs.readdirSync("/proc").filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      parents[d] = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch (e) { /* gone */ }
  }
  const pids = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of Object.entries(parents))
      if (pids.has(ppid) && !pids.has(Number(pid))) { pids.add(Number(pid)); grew = true; }
  }
  let cpu = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      cpu += (Number(f[11]) + Number(f[12])) / tick;
    } catch (e) { /* gone */ }
  }
  return cpu;
}

async function launch(kind) {
  if (kind === "firefox") {
    return puppeteer.launch({
      browser: "firefox", executablePath: "/usr/bin/firefox-esr", headless: true,
      extraPrefsFirefox: { "media.autoplay.default": 0, "media.navigator.permission.disabled": true },
    });
  }
  const args = ["--autoplay-policy=no-user-gesture-required"];
  if (process.geteuid && process.geteuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function fastRun(browser, url, ini) {
  const page = await browser.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send("Performance.enable");
  const mainThread = async () => (await cdp.send("Performance.getMetrics")).metrics.find((x) => x.name === "TaskDuration").value;
  await page.goto(url.replace(/\?.*/, ""));
  await page.evaluate((text) => {
    localStorage.clear();
    if (text) localStorage.setItem("freqtide-file:FREQTIDE.INI", btoa(text));
  }, ini);
  const t0 = Date.now(), m0 = await mainThread(), c0 = treeCpu(browser.process().pid);
  await page.goto(url);
  await page.waitForFunction(() => freqtide.run && freqtide.run.ended, { timeout: 600000, polling: 50 });
  const wall = (Date.now() - t0) / 1000, main = (await mainThread()) - m0, all = treeCpu(browser.process().pid) - c0;
  const status = await page.evaluate(() => freqtide.run.exitStatus);
  // From the program's start to its end, without loading the page.
  const program = await page.evaluate(() => (freqtide.run.endedAt - freqtide.run.startedAt) / 1000);
  await page.close();
  if (status !== 0) throw new Error(`${url}: status ${status}`);
  return { wall, main, all, program };
}

// An X server of our own for the native window.
async function xvfb() {
  for (let n = 90; n < 120; ++n) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const p = spawn("Xvfb", [`:${n}`, "-screen", "0", `${SCREEN[0]}x${SCREEN[1]}x24`, "-nolisten", "tcp"], { stdio: "ignore" });
    for (let i = 0; i < 200 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); ++i) await sleep(50);
    return { display: `:${n}`, pid: p.pid, stop: () => p.kill() };
  }
  throw new Error("no free X display");
}

// The native program live in a window, started now; measure() gives its
// CPU (and the X server's) since the last call.
function nativeWindow(program, display) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), "freqtide-web-bench-"));
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith("FREQTIDE_")) env[k] = v;
  Object.assign(env, { DISPLAY: display, FREQTIDE_INPUT: "demo", FREQTIDE_CLOCK: "realtime", FREQTIDE_VIDEO: "window" });
  const p = spawn(path.join(NATIVE, `freqtide-${program}`), [], { cwd, env, stdio: ["ignore", "ignore", "ignore"] });
  return { pid: p.pid, stop: () => p.kill("SIGTERM") };
}

async function liveRows(kind, server, rows) {
  const x = await xvfb();
  const browser = await launch(kind);
  try {
    for (const program of ["sb", "pas"]) {
      const page = await browser.newPage();
      await page.setViewport({ width: SCREEN[0], height: SCREEN[1] });
      await page.goto(server.url);
      await page.evaluate(() => localStorage.clear());
      const q = new URLSearchParams({ program, input: "demo" });
      await page.goto(`${server.url}?${q}`);
      await page.waitForFunction(() => freqtide.run && freqtide.run.module && freqtide.frames > 10, { timeout: 60000, polling: 100 });
      const native = nativeWindow(program, x.display);
      // Both settled into their pace.
      await sleep(3000);
      const b0 = treeCpu(browser.process().pid), n0 = treeCpu(native.pid), x0 = treeCpu(x.pid);
      const c0 = await page.evaluate(() => ({ wakes: freqtide.wakes, frames: freqtide.frames }));
      const t0 = Date.now();
      await sleep(LIVE_SECONDS * 1000);
      const wall = (Date.now() - t0) / 1000;
      const b = treeCpu(browser.process().pid) - b0, n = treeCpu(native.pid) - n0, xs = treeCpu(x.pid) - x0;
      const c1 = await page.evaluate(() => ({ wakes: freqtide.wakes, frames: freqtide.frames, state: document.getElementById("status").dataset.state }));
      native.stop();
      await page.close();
      if (c1.state !== "running") throw new Error(`${kind} ${program}: the page is ${c1.state}, not running`);
      const perMin = (v) => (v / wall * 60).toFixed(2);
      rows.push([`freqtide-${program} live, defaults, demo, ${kind} (headless, all its processes) beside the native window (Xvfb), ${LIVE_SECONDS} s`,
        `page ${perMin(b)} s CPU per minute; native window ${perMin(n)} s (${perMin(n + xs)} s with the X server)`,
        `${(b / n).toFixed(1)}x the native window (${(b / (n + xs)).toFixed(1)}x with the X server); target <= 3x; ` +
        `${((c1.wakes - c0.wakes) / wall).toFixed(0)} wakes and ${((c1.frames - c0.frames) / wall).toFixed(0)} canvas frames a second`]);
    }
  } finally {
    await browser.close();
    x.stop();
  }
}

(async () => {
  const server = await serve(SITE);
  const rows = [];
  try {
    if (ONLY.includes("throughput")) {
      const browser = await launch("chromium");
      try {
        for (const program of ["sb", "pas"]) {
          for (const accel of [1, 20]) {
            const ini = `Sample rate: 44100\r\nFFT length: 1024\r\nAccel factor: ${accel}\r\n`;
            const keys = `{wait ${SECONDS * 1000}}q`;
            // As bench/run times the native programs: headless (video=none).
            const q = new URLSearchParams({ program, input: "tone:1000", clock: "fast", video: "none", keys });
            const r = await fastRun(browser, `${server.url}?${q}`, ini);
            rows.push([`freqtide-${program} in the page (chromium), 1024 points, accel ${accel}, fast clock, tone`,
              `${r.program.toFixed(3)} s from the program's start to its end for ${SECONDS} s of sound; ` +
              `with loading the page: ${r.main.toFixed(3)} s main-thread CPU, ${r.all.toFixed(3)} s all processes, ${r.wall.toFixed(2)} s wall`,
              `${(SECONDS / r.program).toFixed(0)}x real time (the program's run), ${(SECONDS / r.main).toFixed(0)}x (main thread with loading)`]);
          }
        }
      } finally {
        await browser.close();
      }
    }
    if (ONLY.includes("live")) for (const kind of BROWSERS) await liveRows(kind, server, rows);
  } finally {
    server.stop();
  }
  for (const [what, measured, ratio] of rows) console.log(`${what}\n    ${measured}\n    ${ratio}`);
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
