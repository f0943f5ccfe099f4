// freqtide in a page: starts one of the two programs (freqtide-sb.js or
// freqtide-pas.js, the emulated PC and the program as WebAssembly) and is
// their host: keys typed into the canvas, the picture drawn onto it, the
// microphone, files the browser decodes, and the program's files kept in
// the page's storage (the state file) or offered as downloads (GIFs and
// screenshots). The page's address holds the run's choices in the words
// of the FREQTIDE_* variables, so that a link repeats a run:
//   ?program=sb&input=mic&keys={wait 3000}q&clock=fast
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const canvas = $("screen");
  const ctx = canvas.getContext("2d");
  const WIDTH = 800, HEIGHT = 600;
  const DIR = "/freqtide";
  const STORE = "freqtide-file:"; // localStorage keys of kept files
  // URL words and the variables they set.
  const VARIABLES = {
    input: "FREQTIDE_INPUT", keys: "FREQTIDE_KEYS", clock: "FREQTIDE_CLOCK",
    video: "FREQTIDE_VIDEO", sb: "FREQTIDE_SB", pas: "FREQTIDE_PAS", trace: "FREQTIDE_TRACE",
  };

  // What the tests and the console can look at.
  const state = { run: null, runs: 0, files: {}, downloads: [], mic: null };
  window.freqtide = state;

  function log(text) {
    const el = $("log");
    el.textContent += text + "\n";
    el.scrollTop = el.scrollHeight;
  }
  function status(text) { $("status").textContent = text; }

  // --- the picture: whole multiples of 800 x 600 in device pixels ---------
  function fit() {
    const dpr = window.devicePixelRatio || 1;
    const top = canvas.getBoundingClientRect().top + window.scrollY;
    const room_w = document.documentElement.clientWidth * dpr;
    const room_h = Math.max(HEIGHT, (window.innerHeight - top - 8) * dpr);
    const k = Math.max(1, Math.floor(Math.min(room_w / WIDTH, room_h / HEIGHT)));
    canvas.style.width = (WIDTH * k) / dpr + "px";
    canvas.style.height = (HEIGHT * k) / dpr + "px";
  }
  window.addEventListener("resize", fit);
  fit();
  ctx.fillStyle = "#000";
  ctx.fillRect(0, 0, WIDTH, HEIGHT);

  // --- yielding to the browser ---------------------------------------------
  // A message to ourselves comes back as the next task, without the clamp
  // that nested timeouts get.
  const channel = new MessageChannel();
  const yielded = [];
  channel.port1.onmessage = () => { const r = yielded.shift(); if (r) r(); };
  function yieldNow() {
    return new Promise((resolve) => { yielded.push(resolve); channel.port2.postMessage(0); });
  }

  // --- the microphone --------------------------------------------------------
  const TAP = `
    class Tap extends AudioWorkletProcessor {
      constructor() { super(); this.l = new Float32Array(1024); this.r = new Float32Array(1024); this.n = 0; }
      process(inputs) {
        const input = inputs[0];
        if (input && input.length) {
          const l = input[0], r = input[1] || input[0];
          for (let i = 0; i < l.length; ++i) {
            this.l[this.n] = l[i]; this.r[this.n] = r[i];
            if (++this.n === this.l.length) {
              this.port.postMessage([this.l, this.r]);
              this.l = new Float32Array(1024); this.r = new Float32Array(1024); this.n = 0;
            }
          }
        }
        return true;
      }
    }
    registerProcessor("freqtide-tap", Tap);`;

  async function openMic() {
    if (state.mic) return state.mic;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 2 },
    });
    const ac = new AudioContext();
    const url = URL.createObjectURL(new Blob([TAP], { type: "text/javascript" }));
    await ac.audioWorklet.addModule(url);
    const node = new AudioWorkletNode(ac, "freqtide-tap", { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2] });
    const mute = ac.createGain();
    mute.gain.value = 0;
    ac.createMediaStreamSource(stream).connect(node);
    node.connect(mute).connect(ac.destination);
    const mic = { ac, stream, chunks: [], frames: 0, offset: 0 };
    node.port.onmessage = (e) => {
      // Nobody takes them (no run, or a run without the microphone): only
      // the newest two seconds are kept.
      mic.chunks.push(e.data);
      mic.frames += e.data[0].length;
      while (mic.frames - mic.offset > 2 * ac.sampleRate && mic.chunks.length > 1) {
        mic.frames -= mic.chunks.shift()[0].length;
      }
    };
    state.mic = mic;
    // A context made without a gesture waits for one.
    const resume = () => ac.resume();
    document.addEventListener("pointerdown", resume);
    document.addEventListener("keydown", resume);
    return mic;
  }

  // --- files the browser decodes ---------------------------------------------
  async function decodeFile(file) {
    const bytes = await file.arrayBuffer();
    const ac = new OfflineAudioContext(2, 1, 48000);
    const buffer = await ac.decodeAudioData(bytes);
    const l = buffer.getChannelData(0);
    const r = buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : l;
    // A name FREQTIDE_INPUT can carry.
    const name = file.name.replace(/[|]/g, "_") || "sound";
    state.files[name] = { rate: buffer.sampleRate, l, r };
    log(`decoded ${name}: ${buffer.numberOfChannels} channel(s), ${buffer.duration.toFixed(2)} s`);
    return name;
  }

  // --- the program's files ------------------------------------------------------
  function b64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function unb64(text) {
    const s = atob(text);
    const bytes = new Uint8Array(s.length);
    for (let i = 0; i < s.length; ++i) bytes[i] = s.charCodeAt(i);
    return bytes;
  }
  function download(name, bytes) {
    const type = /\.png$/i.test(name) ? "image/png" : "image/gif";
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    state.downloads.push(name);
    log(`saved ${name} as a download`);
  }

  // Files the program finished writing (none of its handles open): GIFs and
  // screenshots go out as downloads, the rest (the state file) is kept.
  function scanFiles(run) {
    const FS = run.module && run.module.FS;
    if (!FS) return;
    let names;
    try { names = FS.readdir(DIR); } catch (e) { return; }
    const open = new Set();
    for (const s of FS.streams) if (s && s.path) open.add(s.path);
    for (const name of names) {
      if (name === "." || name === "..") continue;
      const path = DIR + "/" + name;
      if (open.has(path)) continue;
      let st;
      try { st = FS.stat(path); } catch (e) { continue; }
      if (!FS.isFile(st.mode)) continue;
      const stamp = st.mtime.getTime() + ":" + st.size;
      if (run.seen[name] === stamp) continue;
      run.seen[name] = stamp;
      const bytes = FS.readFile(path);
      if (/\.(gif|png)$/i.test(name)) {
        download(name, bytes);
      } else {
        try {
          localStorage.setItem(STORE + name, b64(bytes));
        } catch (e) {
          log(`cannot keep ${name} in the page's storage: ${e}`);
        }
      }
    }
    // A file the program deleted is gone from the storage too.
    for (const name of Object.keys(run.seen)) {
      if (!names.includes(name)) {
        delete run.seen[name];
        localStorage.removeItem(STORE + name);
      }
    }
  }

  // --- keys -----------------------------------------------------------------------
  const NAMED = new Set(["Enter", "Escape", "Backspace", "Tab", "ArrowUp", "ArrowDown", "ArrowLeft",
    "ArrowRight", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "Pause", "Cancel",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F12"]);
  canvas.addEventListener("keydown", (e) => {
    const run = state.run;
    if (e.metaKey || !(NAMED.has(e.key) || e.key.length === 1)) return;
    e.preventDefault();
    if (!run || run.ended) return;
    run.keys.push({ key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey });
    run.wake();
  });
  canvas.addEventListener("pointerdown", () => canvas.focus());

  // --- a run --------------------------------------------------------------------
  // The page's side of the bridge (platform/web/page.cpp calls these).
  function makePage(run) {
    return {
      takeKey: () => run.keys.shift() || null,
      takeBreak: () => { const b = run.brk; run.brk = false; return b; },
      sleep: (ms) => {
        if (run.dead) return new Promise(() => {});
        if (ms === 0) return yieldNow();
        return new Promise((resolve) => {
          const done = () => { clearTimeout(timer); run.wakers.delete(done); resolve(); };
          const timer = ms > 0 ? setTimeout(done, ms) : 0;
          run.wakers.add(done);
          if (run.keys.length || run.brk) done();
        });
      },
      // Rows `first` on, `rows` of them, of which columns left..left+width-1
      // changed.
      present: (bytes, first, rows, left, width) => {
        if (run.dead) return;
        const data = new Uint8ClampedArray(bytes.buffer, bytes.byteOffset, rows * WIDTH * 4);
        ctx.putImageData(new ImageData(data, WIDTH, rows), 0, first, left, 0, width, rows);
      },
      setTitle: (t) => { if (!run.dead) document.title = t; },
      captureRate: () => (run.usesMic && state.mic ? state.mic.ac.sampleRate : 0),
      captureFrames: () => {
        const mic = state.mic;
        return run.usesMic && mic ? mic.frames - mic.offset : 0;
      },
      takeCapture: (dst) => {
        const mic = state.mic;
        let at = 0;
        while (at < dst.length && mic.chunks.length) {
          const [l, r] = mic.chunks[0];
          for (; mic.offset < l.length && at < dst.length; ++mic.offset) {
            dst[at++] = l[mic.offset];
            dst[at++] = r[mic.offset];
          }
          if (mic.offset === l.length) {
            mic.chunks.shift();
            mic.frames -= l.length;
            mic.offset = 0;
          }
        }
      },
      fileFrames: (name) => (state.files[name] ? state.files[name].l.length : -1),
      fileRate: (name) => state.files[name].rate,
      fileCopy: (name, dst) => {
        const f = state.files[name];
        for (let i = 0; i < f.l.length; ++i) {
          dst[2 * i] = f.l[i];
          dst[2 * i + 1] = f.r[i];
        }
      },
      filesChanged: () => scanFiles(run),
      ended: (code) => {
        run.endedAt = performance.now();
        run.ended = true;
        run.exitStatus = code;
        scanFiles(run);
        if (!run.dead) status(`freqtide-${run.program} ended (status ${code}). Start runs it again.`);
      },
    };
  }

  function choices() {
    const c = { program: $("program").value, input: $("input").value, clock: $("clock").value, keys: $("keys").value };
    for (const k of Object.keys(c)) if (!c[k]) delete c[k];
    if (c.clock === "realtime") delete c.clock;
    return Object.assign({}, extra, c);
  }
  // Words of the address that the form has no field for (sb, pas, video,
  // trace, args), kept for the next start.
  let extra = {};

  function linkFor(c) {
    const p = new URLSearchParams();
    for (const [k, v] of Object.entries(c)) p.set(k, v);
    return location.pathname + "?" + p.toString();
  }

  const loaded = {};
  function loadProgram(program) {
    const name = program === "pas" ? "freqtidePAS" : "freqtideSB";
    if (!loaded[program]) {
      loaded[program] = new Promise((resolve, reject) => {
        const s = document.createElement("script");
        s.src = `freqtide-${program}.js`;
        s.onload = () => resolve(window[name]);
        s.onerror = () => reject(new Error(`cannot load freqtide-${program}.js`));
        document.head.appendChild(s);
      });
    }
    return loaded[program];
  }

  async function start(c) {
    if (state.run) {
      // The run before is left where it is: its sleeps never end.
      state.run.dead = true;
      state.run.wake();
    }
    const program = c.program === "pas" ? "pas" : "sb";
    const run = {
      program, keys: [], brk: false, wakers: new Set(), dead: false, ended: false,
      exitStatus: null, seen: {}, module: null, id: ++state.runs,
      wake() { for (const w of Array.from(this.wakers)) w(); },
    };
    state.run = run;
    history.replaceState(null, "", linkFor(c));
    $("link").href = linkFor(c);
    const env = {};
    for (const [word, variable] of Object.entries(VARIABLES)) if (c[word] !== undefined) env[variable] = c[word];
    if (env.FREQTIDE_INPUT === "file" || (env.FREQTIDE_INPUT || "").startsWith("file:")) {
      const name = env.FREQTIDE_INPUT === "file" ? state.lastFile : env.FREQTIDE_INPUT.slice(5);
      if (!name || !state.files[name]) {
        status("Choose a sound file (or drop one onto the page): it starts the run.");
        state.run = null;
        return;
      }
      env.FREQTIDE_INPUT = "file:" + name;
    }
    // The microphone when it is asked for, or by default (as natively: the
    // microphone when there is one, else the demo).
    run.usesMic = env.FREQTIDE_INPUT === undefined || /(^|\|)mic(:|\||$)/.test(env.FREQTIDE_INPUT);
    if (run.usesMic) {
      try {
        await openMic();
      } catch (e) {
        log(`no microphone: ${e.message || e}`);
      }
    }
    if (!env.FREQTIDE_VIDEO) env.FREQTIDE_VIDEO = "window";
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, WIDTH, HEIGHT);
    const factory = await loadProgram(program);
    const args = c.args ? c.args.split(/\s+/).filter(Boolean) : [];
    status(`freqtide-${program} is running; click the picture to type to it.`);
    factory({
      page: makePage(run),
      arguments: args,
      thisProgram: `freqtide-${program}`,
      print: (t) => { if (!run.dead) log(t); },
      printErr: (t) => { if (!run.dead) log(t); },
      preRun: [(mod) => {
        run.module = mod;
        run.startedAt = performance.now();
        Object.assign(mod.ENV, env);
        mod.FS.mkdir(DIR);
        mod.FS.chdir(DIR);
        // The files kept from runs before (the state file).
        for (let i = 0; i < localStorage.length; ++i) {
          const key = localStorage.key(i);
          if (!key.startsWith(STORE)) continue;
          const name = key.slice(STORE.length);
          mod.FS.writeFile(DIR + "/" + name, unb64(localStorage.getItem(key)));
          const st = mod.FS.stat(DIR + "/" + name);
          run.seen[name] = st.mtime.getTime() + ":" + st.size;
        }
      }],
    }).then(() => {
      run.timer = setInterval(() => { if (run.dead || run.ended) clearInterval(run.timer); else scanFiles(run); }, 500);
    });
    canvas.focus();
  }

  // The picture as the program's screen is now: 800 x 600 RGBA bytes.
  state.screen = () => {
    const run = state.run;
    if (!run || !run.module) return null;
    const p = run.module._freqtide_screen_rgba();
    return p ? run.module.HEAPU8.slice(p, p + WIDTH * HEIGHT * 4) : null;
  };

  async function useFile(file) {
    const name = await decodeFile(file);
    state.lastFile = name;
    $("input").value = "file";
    start(Object.assign(choices(), { input: "file:" + name }));
  }
  $("file").addEventListener("change", (e) => { if (e.target.files[0]) useFile(e.target.files[0]); });
  document.addEventListener("dragover", (e) => { e.preventDefault(); document.body.classList.add("over"); });
  document.addEventListener("dragleave", () => document.body.classList.remove("over"));
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    document.body.classList.remove("over");
    const f = e.dataTransfer && e.dataTransfer.files[0];
    if (f) useFile(f);
  });
  $("bar").addEventListener("submit", (e) => { e.preventDefault(); start(choices()); });

  // The address's choices fill the form; any of them starts the run.
  const params = new URLSearchParams(location.search);
  const given = {};
  for (const [k, v] of params) given[k] = v;
  for (const k of ["sb", "pas", "video", "trace", "args"]) if (given[k] !== undefined) extra[k] = given[k];
  if (given.program) $("program").value = given.program === "pas" ? "pas" : "sb";
  if (given.clock) $("clock").value = given.clock;
  if (given.keys) $("keys").value = given.keys;
  if (given.input !== undefined) {
    const sel = $("input");
    if (![...sel.options].some((o) => o.value === given.input)) sel.add(new Option(given.input, given.input));
    sel.value = given.input;
  }
  if (Object.keys(given).length) start(Object.assign({}, given));
})();
