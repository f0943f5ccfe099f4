// The browser build's figures, beside bench/run's native rows: the fast
// clock's throughput in the page (seconds of sound analysed per second of
// the page's main-thread CPU, and per second of wall time), and the CPU of
// a live run at the defaults (realtime clock, demo signal, the canvas
// drawn). Serves build-web/site itself and drives Debian's chromium,
// headless, through tests/web's puppeteer-core.
//   node bench/web_bench.js [--seconds S] [--realtime-seconds S]
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const path = require("path");
const root = path.join(__dirname, "..");
const puppeteer = require(path.join(root, "tests/web/node_modules/puppeteer-core"));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const SECONDS = option("--seconds", 60);
const LIVE_SECONDS = option("--realtime-seconds", 30);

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

// CPU seconds of every chromium process (user and system), from /proc.
function browserCpu(browser) {
  const tick = 100; // USER_HZ
  const pids = new Set([browser.process().pid]);
  let grew = true;
  const all = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const parents = {};
  for (const d of all) {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      parents[d] = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch (e) { /* gone */ }
  }
  while (grew) {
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

async function mainThread(cdp) {
  const m = await cdp.send("Performance.getMetrics");
  return m.metrics.find((x) => x.name === "TaskDuration").value;
}

async function run(browser, url, ini, waitMs) {
  const page = await browser.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send("Performance.enable");
  await page.goto(url.replace(/\?.*/, ""));
  await page.evaluate((text) => {
    localStorage.clear();
    if (text) localStorage.setItem("freqtide-file:FREQTIDE.INI", btoa(text));
  }, ini);
  const t0 = Date.now(), m0 = await mainThread(cdp), c0 = browserCpu(browser);
  await page.goto(url);
  if (waitMs) await new Promise((r) => setTimeout(r, waitMs));
  await page.waitForFunction(() => freqtide.run && freqtide.run.ended, { timeout: 600000, polling: 50 });
  const wall = (Date.now() - t0) / 1000, main = (await mainThread(cdp)) - m0, all = browserCpu(browser) - c0;
  const status = await page.evaluate(() => freqtide.run.exitStatus);
  // From the program's start to its end, without loading the page.
  const program = await page.evaluate(() => (freqtide.run.endedAt - freqtide.run.startedAt) / 1000);
  await page.close();
  if (status !== 0) throw new Error(`${url}: status ${status}`);
  return { wall, main, all, program };
}

(async () => {
  const server = await serve(path.join(root, "build-web/site"));
  const browser = await puppeteer.launch({
    executablePath: "/usr/bin/chromium", headless: true,
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required"],
  });
  const rows = [];
  try {
    for (const program of ["sb", "pas"]) {
      for (const accel of [1, 20]) {
        const ini = `Sample rate: 44100\r\nFFT length: 1024\r\nAccel factor: ${accel}\r\n`;
        const keys = `{wait ${SECONDS * 1000}}q`;
        // As bench/run times the native programs: headless (video=none).
        const q = new URLSearchParams({ program, input: "tone:1000", clock: "fast", video: "none", keys });
        const r = await run(browser, `${server.url}?${q}`, ini, 0);
        rows.push([`freqtide-${program} in the page, 1024 points, accel ${accel}, fast clock, tone`,
          `${r.program.toFixed(3)} s from the program's start to its end for ${SECONDS} s of sound; ` +
          `with loading the page: ${r.main.toFixed(3)} s main-thread CPU, ${r.all.toFixed(3)} s all processes, ${r.wall.toFixed(2)} s wall`,
          `${(SECONDS / r.program).toFixed(0)}x real time (the program's run), ${(SECONDS / r.main).toFixed(0)}x (main thread with loading)`]);
      }
    }
    const q = new URLSearchParams({ program: "sb", input: "demo", keys: `{wait ${LIVE_SECONDS * 1000}}q` });
    const r = await run(browser, `${server.url}?${q}`, "", 0);
    rows.push([`freqtide-sb live in the page, defaults, demo, canvas drawn, ${LIVE_SECONDS} s`,
      `${r.main.toFixed(3)} s main-thread CPU, ${r.all.toFixed(3)} s all processes, in ${r.wall.toFixed(1)} s`,
      `${(r.main / r.wall * 60).toFixed(2)} s main-thread CPU per minute, ${(r.all / r.wall * 60).toFixed(2)} s all processes`]);
  } finally {
    await browser.close();
    server.stop();
  }
  for (const [what, measured, ratio] of rows) console.log(`${what}\n    ${measured}\n    ${ratio}`);
})().catch((e) => { console.error(e); process.exit(1); });
