// freqtide in a page: starts one of the two programs (freqtide-sb.js or
// freqtide-pas.js, the emulated PC and the program as WebAssembly) and is
// their host: keys typed into the canvas, the picture drawn onto it, the
// microphone, sound files (a WAV file read in pieces as it plays, any other
// format decoded by the browser), and the program's files kept in the
// page's storage (the state file, which the page also shows for editing)
// or offered as downloads (GIFs, screenshots, the bus trace). The page's
// address holds the run's choices in the words of the FREQTIDE_* variables,
// so that a link repeats a run:
//   ?program=sb&input=mic&keys={wait 3000}q&clock=fast
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const canvas = $("screen");
  // The picture is opaque: the browser need not blend it.
  const ctx = canvas.getContext("2d", { alpha: false });
  const WIDTH = 800, HEIGHT = 600;
  const DIR = "/freqtide";
  const STORE = "freqtide-file:"; // localStorage keys of kept files
  const INI = "FREQTIDE.INI";
  // URL words and the variables they set.
  const VARIABLES = {
    input: "FREQTIDE_INPUT", keys: "FREQTIDE_KEYS", clock: "FREQTIDE_CLOCK",
    video: "FREQTIDE_VIDEO", sb: "FREQTIDE_SB", pas: "FREQTIDE_PAS", trace: "FREQTIDE_TRACE",
  };
  const WORDS = ["program", "args", ...Object.keys(VARIABLES)];
  const PROGRAMS = { sb: "sb", pas: "pas", "freqtide-sb": "sb", "freqtide-pas": "pas" };

  // What the tests and the console can look at.
  const state = { run: null, runs: 0, files: {}, downloads: [], mic: null, said: [] };
  window.freqtide = state;

  function log(text) {
    const el = $("log");
    el.textContent += text + "\n";
    el.scrollTop = el.scrollHeight;
  }
  // A value from outside as a message shows it: quoted, control characters
  // escaped, long ones cut.
  function quoted(v) {
    let s = JSON.stringify(String(v));
    if (s.length > 62) s = s.slice(0, 60) + "…\"";
    return s;
  }
  // What the page says about the run: one line, and the state it is in
  // (the status element's data-state: idle, running, stopped, failed,
  // refused, waiting-permission, refused-permission, no-microphone,
  // no-file, not-sound, empty-file, too-long).
  function say(kind, text) {
    const el = $("status");
    el.dataset.state = kind;
    el.textContent = text;
    document.body.dataset.state = kind;
    state.said.push({ kind, text });
    if (state.said.length > 50) state.said.shift();
  }

  // --- the picture: whole multiples of 800 x 600 in device pixels, or
  // scaled down smoothly where the page is narrower than the picture ------
  function fit() {
    const dpr = window.devicePixelRatio || 1;
    const page = document.documentElement.clientWidth;
    const help = $("help");
    // The key list stands beside the picture when both fit.
    const beside = page >= WIDTH / dpr + help.offsetWidth + 48;
    const room_w = (beside ? page - help.offsetWidth - 48 : page - 16) * dpr;
    const top = canvas.getBoundingClientRect().top + window.scrollY;
    const room_h = (window.innerHeight - top - 48) * dpr;
    let k = Math.min(room_w / WIDTH, Math.max(1, room_h / HEIGHT));
    if (k >= 1) k = Math.floor(k);
    canvas.classList.toggle("smooth", k < 1);
    canvas.style.width = (WIDTH * k) / dpr + "px";
    canvas.style.height = (HEIGHT * k) / dpr + "px";
  }
  window.addEventListener("resize", fit);

  // The first screen: what the page is and what to do.
  function welcome(lines) {
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, WIDTH, HEIGHT);
    ctx.fillStyle = "#c8c8d8";
    ctx.font = "bold 28px monospace";
    ctx.fillText(lines[0], 40, 80);
    ctx.font = "18px monospace";
    for (let i = 1; i < lines.length; ++i) ctx.fillText(lines[i], 40, 110 + 30 * i);
  }
  const WELCOME = [
    "freqtide",
    "A real-time spectrum analyser: a DOS program on an",
    "emulated PC, here in the page.",
    "",
    "1. Choose a program and an input above",
    "   (microphone, a sound file, a generator).",
    "2. Start. Click the picture to type to the program:",
    "   H shows its keys, Q quits, F12 saves a screenshot.",
    "",
    "A sound file can also be dropped onto the page.",
  ];

  // --- drawing: the box that changed, at the browser's next frame ---------
  // One image over the whole picture in the program's memory, made again
  // only when that memory moves (it grows): a frame copies the box alone
  // and allocates nothing.
  const dirty = { run: null, first: HEIGHT, last: -1, left: WIDTH, right: -1, ptr: 0, frame: 0, image: null };
  function drawNow() {
    dirty.frame = 0;
    const run = dirty.run;
    if (!run || run.dead || dirty.last < dirty.first || !run.module) return;
    const buffer = run.module.HEAPU8.buffer;
    let image = dirty.image;
    if (!image || image.data.buffer !== buffer || image.data.byteOffset !== dirty.ptr) {
      image = dirty.image = new ImageData(new Uint8ClampedArray(buffer, dirty.ptr, WIDTH * HEIGHT * 4), WIDTH, HEIGHT);
    }
    ctx.putImageData(image, 0, 0, dirty.left, dirty.first, dirty.right - dirty.left + 1, dirty.last - dirty.first + 1);
    state.frames = (state.frames || 0) + 1;
    dirty.first = HEIGHT; dirty.last = -1; dirty.left = WIDTH; dirty.right = -1;
  }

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
              // Handed over, not copied.
              this.port.postMessage([this.l, this.r], [this.l.buffer, this.r.buffer]);
              this.l = new Float32Array(1024); this.r = new Float32Array(1024); this.n = 0;
            }
          }
        }
        return true;
      }
    }
    registerProcessor("freqtide-tap", Tap);`;

  // Opens the microphone; says while the browser asks and what came of it.
  // Returns null (and the state it said) when there is none to have.
  async function openMic() {
    if (state.mic) return { mic: state.mic };
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
      return { refused: "no-microphone", why: "this page has no access to microphones here (it needs http://localhost or https)" };
    say("waiting-permission", "Waiting for permission to use the microphone: answer the browser's question.");
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 2 },
      });
    } catch (e) {
      const name = e && e.name;
      if (name === "NotAllowedError" || name === "SecurityError")
        return { refused: "refused-permission", why: "permission to use the microphone was refused (the browser's site settings can allow it)" };
      if (name === "NotFoundError" || name === "OverconstrainedError")
        return { refused: "no-microphone", why: "the browser found no microphone" };
      return { refused: "no-microphone", why: `the microphone cannot be opened (${(e && e.message) || e})` };
    }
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
    // A context made without a gesture waits for one.
    mic.resume = () => ac.resume();
    document.addEventListener("pointerdown", mic.resume);
    document.addEventListener("keydown", mic.resume);
    state.mic = mic;
    return { mic };
  }
  // A run that does not listen lets the microphone go (the browser's
  // recording indicator goes out).
  function closeMic() {
    const mic = state.mic;
    if (!mic) return;
    state.mic = null;
    for (const t of mic.stream.getTracks()) t.stop();
    document.removeEventListener("pointerdown", mic.resume);
    document.removeEventListener("keydown", mic.resume);
    mic.ac.close().catch(() => {});
  }

  // --- sound files -----------------------------------------------------------
  // A WAV file stays where it is (the browser reads it from disk); the page
  // reads a piece at a time as the card gets to it, converted to stereo
  // floats, and keeps a few pieces. Other formats the browser decodes
  // whole; the page keeps them as 16-bit samples.
  const PIECE = 65536; // frames
  class FileError extends Error {
    constructor(kind, message) { super(message); this.kind = kind; }
  }
  const fourcc = (v, at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  async function slice(file, from, to) {
    return new DataView(await file.slice(from, to).arrayBuffer());
  }
  // The WAV file's layout, or null when it is not one the page reads itself.
  async function wavLayout(file) {
    if (file.size < 12) return null;
    const head = await slice(file, 0, 12);
    if ((fourcc(head, 0) !== "RIFF" && fourcc(head, 0) !== "RF64") || fourcc(head, 8) !== "WAVE") return null;
    let at = 12, fmt = null, big = null;
    while (at + 8 <= file.size) {
      const h = await slice(file, at, at + 8);
      const id = fourcc(h, 0), size = h.getUint32(4, true);
      if (id === "fmt " && size >= 16) {
        const d = await slice(file, at + 8, at + 8 + Math.min(size, 40));
        let format = d.getUint16(0, true);
        if (format === 0xfffe && size >= 26) format = d.getUint16(24, true);
        fmt = { format, channels: d.getUint16(2, true), rate: d.getUint32(4, true), align: d.getUint16(12, true), bits: d.getUint16(14, true) };
      } else if (id === "ds64" && size >= 16) {
        const d = await slice(file, at + 8, at + 24);
        big = d.getUint32(8, true) + d.getUint32(12, true) * 4294967296;
      } else if (id === "data") {
        if (!fmt) return null;
        const ok = fmt.channels >= 1 && fmt.rate > 0 &&
          ((fmt.format === 1 && [8, 16, 24, 32].includes(fmt.bits)) || (fmt.format === 3 && [32, 64].includes(fmt.bits))) &&
          fmt.align === fmt.channels * fmt.bits / 8;
        if (!ok) return null;
        let bytes = size === 0xffffffff && big !== null ? big : size;
        // A file cut short, or one written as a stream (no length).
        if (size === 0xffffffff || at + 8 + bytes > file.size) bytes = file.size - at - 8;
        return Object.assign(fmt, { start: at + 8, frames: Math.floor(bytes / fmt.align) });
      }
      at += 8 + size + (size & 1);
    }
    return null;
  }
  function sampleReader(fmt) {
    const b = fmt.bits / 8;
    if (fmt.format === 3) return b === 4 ? (v, o) => v.getFloat32(o, true) : (v, o) => v.getFloat64(o, true);
    if (b === 1) return (v, o) => (v.getUint8(o) - 128) / 128;
    if (b === 2) return (v, o) => v.getInt16(o, true) / 32768;
    if (b === 3) return (v, o) => ((v.getUint8(o) | (v.getUint8(o + 1) << 8) | (v.getInt8(o + 2) << 16))) / 8388608;
    return (v, o) => v.getInt32(o, true) / 2147483648;
  }
  function wavSource(file, fmt) {
    const sample = sampleReader(fmt);
    const pieces = new Map(); // number -> Promise of Float32Array (stereo)
    const ready = new Map();  // number -> Float32Array
    const second = fmt.channels > 1 ? fmt.bits / 8 : 0;
    function load(p) {
      if (!pieces.has(p)) {
        const first = p * PIECE, n = Math.min(PIECE, fmt.frames - first);
        pieces.set(p, slice(file, fmt.start + first * fmt.align, fmt.start + (first + n) * fmt.align).then((v) => {
          const out = new Float32Array(2 * n);
          for (let i = 0, o = 0; i < n; ++i, o += fmt.align) {
            out[2 * i] = sample(v, o);
            out[2 * i + 1] = sample(v, o + second);
          }
          ready.set(p, out);
          // Only the pieces about the one being played are kept.
          for (const q of pieces.keys()) if (q < p - 1 || q > p + 2) { pieces.delete(q); ready.delete(q); }
          return out;
        }));
      }
      return pieces.get(p);
    }
    return {
      rate: fmt.rate, frames: fmt.frames, channels: fmt.channels, kind: "wav",
      read(at, dst) {
        let got = 0;
        const want = dst.length / 2;
        while (got < want && at + got < fmt.frames) {
          const f = at + got, p = Math.floor(f / PIECE);
          const piece = ready.get(p);
          if (!piece) break;
          if (p + 1 < Math.ceil(fmt.frames / PIECE)) load(p + 1);
          const from = f - p * PIECE, n = Math.min(want - got, piece.length / 2 - from);
          dst.set(piece.subarray(2 * from, 2 * (from + n)), 2 * got);
          got += n;
        }
        return got;
      },
      async load(at) {
        if (at >= fmt.frames) return false;
        await load(Math.floor(at / PIECE));
        return true;
      },
    };
  }
  // Any other format: decoded whole by the browser, kept as 16-bit frames.
  async function decodedSource(file, name) {
    let bytes;
    try {
      bytes = await file.arrayBuffer();
    } catch (e) {
      throw new FileError("too-long", `${name} is too large for this browser to read (${(e && e.message) || e})`);
    }
    let buffer;
    try {
      const ac = new OfflineAudioContext(2, 1, 48000);
      buffer = await ac.decodeAudioData(bytes);
    } catch (e) {
      if (e instanceof RangeError || (e && /memory|allocat/i.test(e.message)))
        throw new FileError("too-long", `${name} is too long for this browser to hold decoded; as a WAV file it plays at any length`);
      throw new FileError("not-sound", `${name} is not a sound file this browser can read`);
    }
    bytes = null;
    if (buffer.length === 0) throw new FileError("empty-file", `${name} holds no sound (no frames)`);
    let pcm;
    try {
      pcm = new Int16Array(2 * buffer.length);
    } catch (e) {
      throw new FileError("too-long", `${name} is too long for this browser to hold decoded; as a WAV file it plays at any length`);
    }
    for (let c = 0; c < 2; ++c) {
      const d = buffer.getChannelData(Math.min(c, buffer.numberOfChannels - 1));
      for (let i = 0; i < d.length; ++i) pcm[2 * i + c] = Math.max(-32768, Math.min(32767, Math.round(d[i] * 32768)));
    }
    const frames = buffer.length, channels = buffer.numberOfChannels, rate = buffer.sampleRate;
    return {
      rate, frames, channels, kind: "decoded",
      read(at, dst) {
        const n = Math.max(0, Math.min(dst.length / 2, frames - at));
        for (let i = 0; i < 2 * n; ++i) dst[i] = pcm[2 * at + i] / 32768;
        return n;
      },
      async load(at) { return false; },
    };
  }
  async function openFile(file) {
    // A name FREQTIDE_INPUT can carry.
    const name = file.name.replace(/[|]/g, "_") || "sound";
    if (file.size === 0) throw new FileError("empty-file", `${name} is empty: there is no sound in it`);
    const fmt = await wavLayout(file).catch(() => null);
    if (fmt && fmt.frames === 0) throw new FileError("empty-file", `${name} holds no sound (a WAV file with no frames)`);
    const source = fmt ? wavSource(file, fmt) : await decodedSource(file, name);
    // One file at a time: the one before goes.
    state.files = { [name]: source };
    const minutes = source.frames / source.rate / 60;
    log(`${name}: ${source.channels} channel(s), ${source.rate} Hz, ` +
        (minutes >= 1 ? `${minutes.toFixed(1)} min` : `${(source.frames / source.rate).toFixed(2)} s`) +
        (source.kind === "wav" ? ", read as it plays" : ", decoded by the browser"));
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
  const TYPES = { png: "image/png", gif: "image/gif", ini: "text/plain" };
  function download(name, bytes) {
    const type = TYPES[(name.split(".").pop() || "").toLowerCase()] || "application/octet-stream";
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
      if (name === "." || name === ".." || name.endsWith(".part") || run.traces.has(DIR + "/" + name)) continue;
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
        if (name.toUpperCase() === INI) showIni();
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

  // --- the state file, shown and edited on the page ------------------------------
  function iniKey() {
    for (let i = 0; i < localStorage.length; ++i) {
      const key = localStorage.key(i);
      if (key.startsWith(STORE) && key.slice(STORE.length).toUpperCase() === INI) return key;
    }
    return null;
  }
  function iniText() {
    const key = iniKey();
    return key ? new TextDecoder("latin1").decode(unb64(localStorage.getItem(key))) : null;
  }
  function showIni() {
    const text = iniText();
    $("ini").value = text === null ? "" : text.replace(/\r\n/g, "\n");
    $("ini-note").textContent = text === null
      ? "No state file yet: S in a run saves one, or type settings here and keep them."
      : "The next start reads these settings.";
  }
  function keepIni(text) {
    const key = iniKey();
    if (key) localStorage.removeItem(key);
    if (text.trim() === "") { showIni(); return; }
    // DOS text: every line ends in CR LF.
    const dos = text.replace(/\r\n/g, "\n").replace(/\n?$/, "\n").replace(/\n/g, "\r\n");
    const bytes = new Uint8Array(dos.length);
    for (let i = 0; i < dos.length; ++i) bytes[i] = dos.charCodeAt(i) & 0xff;
    localStorage.setItem(STORE + INI, b64(bytes));
    showIni();
    $("ini-note").textContent = "Kept: the next start reads these settings.";
  }
  $("ini-keep").addEventListener("click", () => keepIni($("ini").value));
  $("ini-remove").addEventListener("click", () => keepIni(""));
  $("ini-download").addEventListener("click", () => {
    const key = iniKey();
    if (!key) { $("ini-note").textContent = "There is no state file to download yet."; return; }
    download(key.slice(STORE.length), unb64(localStorage.getItem(key)));
  });
  $("ini-upload").addEventListener("change", async (e) => {
    const f = e.target.files[0];
    if (!f) return;
    const text = new TextDecoder("latin1").decode(new Uint8Array(await f.arrayBuffer()));
    keepIni(text);
    e.target.value = "";
  });

  // --- keys -----------------------------------------------------------------------
  const NAMED = new Set(["Enter", "Escape", "Backspace", "Tab", "ArrowUp", "ArrowDown", "ArrowLeft",
    "ArrowRight", "Home", "End", "PageUp", "PageDown", "Insert", "Delete", "Pause", "Cancel",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F12"]);
  const running = () => state.run && !state.run.ended && !state.run.dead && state.run.module;
  canvas.addEventListener("keydown", (e) => {
    const run = state.run;
    if (e.metaKey || !(NAMED.has(e.key) || e.key.length === 1)) return;
    // With no run going the picture takes no keys: Tab moves on.
    if (!running()) return;
    e.preventDefault();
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
        state.wakes = (state.wakes || 0) + 1;
        if (ms === 0) return yieldNow();
        return new Promise((resolve) => {
          const done = () => { clearTimeout(timer); run.wakers.delete(done); resolve(); };
          // Never before the PC's event (a wake too early is a wake more).
          const timer = ms > 0 ? setTimeout(done, Math.ceil(ms)) : 0;
          run.wakers.add(done);
          if (run.keys.length || run.brk) done();
        });
      },
      // Rows `first` on, `rows` of them, of which columns left..left+width-1
      // changed, of the picture at `ptr`: drawn at the browser's next frame.
      present: (ptr, first, rows, left, width) => {
        if (run.dead) return;
        if (dirty.run !== run) { dirty.run = run; dirty.image = null; dirty.first = HEIGHT; dirty.last = -1; dirty.left = WIDTH; dirty.right = -1; }
        dirty.ptr = ptr;
        dirty.first = Math.min(dirty.first, first);
        dirty.last = Math.max(dirty.last, first + rows - 1);
        dirty.left = Math.min(dirty.left, left);
        dirty.right = Math.max(dirty.right, left + width - 1);
        if (!dirty.frame) dirty.frame = requestAnimationFrame(drawNow);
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
      fileFrames: (name) => (state.files[name] ? state.files[name].frames : -1),
      fileRate: (name) => state.files[name].rate,
      fileRead: (name, at, dst) => (state.files[name] ? state.files[name].read(at, dst) : 0),
      fileLoad: async (name, at) => {
        const f = state.files[name];
        if (!f || run.dead) return false;
        try {
          return await f.load(at);
        } catch (e) {
          run.fileError = `cannot read ${name} any further (${(e && e.message) || e})`;
          log(run.fileError);
          return false;
        }
      },
      filesChanged: () => scanFiles(run),
      traceWritten: (path) => {
        const full = path.startsWith("/") ? path : DIR + "/" + path;
        run.traces.add(full);
      },
      ended: (code) => {
        run.endedAt = performance.now();
        run.ended = true;
        run.exitStatus = code;
        scanFiles(run);
        offerTraces(run);
        if (run.dead) return;
        if (code === 0) {
          say("stopped", `freqtide-${run.program} stopped (status 0)` +
              (run.fileError ? `: ${run.fileError}` : "") + ". Start runs it again.");
        } else {
          const why = run.errors.length ? run.errors[run.errors.length - 1] : "no reason given";
          say("failed", `freqtide-${run.program} failed (status ${code}): ${why}`);
        }
      },
    };
  }

  // The bus trace, written when the run ended, goes out as a download.
  function offerTraces(run) {
    const FS = run.module && run.module.FS;
    for (const path of run.traces) {
      try {
        const bytes = FS.readFile(path);
        download(path.split("/").pop(), bytes);
        FS.unlink(path);
      } catch (e) {
        log(`no bus trace at ${path}`);
      }
    }
    run.traces.clear();
  }

  // Words as a shell splits them: quotes group (and go), a backslash keeps
  // the next character. Null when a quote is left open.
  function splitWords(text) {
    const out = [];
    let cur = null, quote = null;
    for (let i = 0; i < text.length; ++i) {
      const ch = text[i];
      if (quote) {
        if (ch === quote) quote = null;
        else if (ch === "\\" && quote === '"' && i + 1 < text.length && /["\\$`]/.test(text[i + 1])) cur += text[++i];
        else cur += ch;
      } else if (/\s/.test(ch)) {
        if (cur !== null) out.push(cur);
        cur = null;
      } else {
        if (cur === null) cur = "";
        if (ch === "'" || ch === '"') quote = ch;
        else if (ch === "\\" && i + 1 < text.length) cur += text[++i];
        else cur += ch;
      }
    }
    if (quote) return null;
    if (cur !== null) out.push(cur);
    return out;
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
        s.onload = () => (window[name] ? resolve(window[name]) : reject(new Error(`freqtide-${program}.js is not the program`)));
        s.onerror = () => { s.remove(); reject(new Error(`freqtide-${program}.js cannot be loaded (is the page's server gone?)`)); };
        document.head.appendChild(s);
      });
      loaded[program].catch(() => { delete loaded[program]; });
    }
    return loaded[program];
  }

  function stopRun() {
    const old = state.run;
    if (!old) return;
    // The run before is left where it is: its sleeps never end.
    old.dead = true;
    old.wake();
    state.run = null;
  }

  // Refuses what the address or the form asks for before anything starts;
  // null when all is well.
  function refusal(c) {
    for (const k of Object.keys(c))
      if (!WORDS.includes(k)) return `the address has an unknown word ${quoted(k)}; the words are ${WORDS.join(", ")}`;
    if (c.program !== undefined && !PROGRAMS[c.program])
      return `program: ${quoted(c.program)} is not one of the page's programs (it takes sb or pas)`;
    if (c.args !== undefined && splitWords(c.args) === null)
      return `args: a quote is left open in ${quoted(c.args)}`;
    return null;
  }

  async function start(c) {
    stopRun();
    const refused = refusal(c);
    if (refused) {
      say("refused", refused);
      log(refused);
      return;
    }
    const program = PROGRAMS[c.program] || "sb";
    const run = {
      program, keys: [], brk: false, wakers: new Set(), dead: false, ended: false,
      exitStatus: null, seen: {}, module: null, id: ++state.runs, errors: [], traces: new Set(),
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
        closeMic();
        say("no-file", name ? `The page holds no file ${quoted(name)}: choose it (or drop it onto the page) and it starts the run.`
          : "No file chosen: choose a sound file (or drop one onto the page) and it starts the run.");
        state.run = null;
        return;
      }
      env.FREQTIDE_INPUT = "file:" + name;
    }
    // The microphone when it is asked for, or by default (as natively: the
    // microphone when there is one, else the demo).
    run.usesMic = env.FREQTIDE_INPUT === undefined || /(^|\|)mic(:|\||$)/.test(env.FREQTIDE_INPUT);
    let micNote = "";
    if (run.usesMic) {
      const got = await openMic();
      if (run.dead) return;
      if (!got.mic) {
        if (env.FREQTIDE_INPUT !== undefined) {
          say(got.refused, `No microphone for freqtide-${program}: ${got.why}.`);
          state.run = null;
          return;
        }
        micNote = ` No microphone (${got.why}), so it hears the demo signal.`;
        run.refusedMic = got.refused;
      } else if (got.mic.ac.state === "suspended") {
        // The browser lets a page hear only after a click or a key.
        micNote = " Click the page or press a key to let it hear the microphone.";
      }
    } else {
      closeMic();
    }
    if (!env.FREQTIDE_VIDEO) env.FREQTIDE_VIDEO = "window";
    const args = c.args ? splitWords(c.args) : [];
    let factory;
    try {
      factory = await loadProgram(program);
    } catch (e) {
      if (run.dead) return;
      run.ended = true;
      say("failed", `freqtide-${program} failed to start: ${e.message}`);
      return;
    }
    if (run.dead) return;
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, WIDTH, HEIGHT);
    const headless = env.FREQTIDE_VIDEO === "none";
    if (headless) {
      welcome([`freqtide-${program}: no picture`, "video=none: the screen lives only in the", "emulated PC's video memory. F12 still saves", "a screenshot of it; the program takes keys here."]);
      say("running", `freqtide-${program} is running without a picture (video=none); F12 saves a screenshot.${micNote}`);
    } else {
      say("running", `freqtide-${program} is running; click the picture to type to it (H for its keys).${micNote}`);
    }
    const fail = (why) => {
      if (run.dead || run.ended) return;
      run.ended = true;
      run.exitStatus = run.exitStatus === null ? -1 : run.exitStatus;
      say("failed", `freqtide-${program} failed: ${why}`);
    };
    factory({
      page: makePage(run),
      arguments: args,
      thisProgram: `freqtide-${program}`,
      print: (t) => { if (!run.dead) log(t); },
      printErr: (t) => {
        if (run.dead) return;
        log(t);
        run.errors.push(t);
      },
      onAbort: (what) => {
        const w = String(what || "");
        fail(/OOM|memory/i.test(w)
          ? "the browser ran out of memory for it (" + w + ")"
          : "it stopped (" + (w || "aborted") + ")");
      },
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
    }, (e) => fail(String((e && e.message) || e)));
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
    stopRun();
    let name;
    try {
      name = await openFile(file);
    } catch (e) {
      const kind = e instanceof FileError ? e.kind : "not-sound";
      say(kind, e instanceof FileError ? e.message : `${file.name} cannot be read: ${e.message || e}`);
      log($("status").textContent);
      return;
    }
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
  $("stop").addEventListener("click", () => {
    const run = state.run;
    if (!running()) return;
    // Ctrl-Break: the program ends as it does when its window is closed.
    run.brk = true;
    run.wake();
  });

  // Offline once loaded, and installable.
  if ("serviceWorker" in navigator && window.isSecureContext) {
    navigator.serviceWorker.register("sw.js").catch((e) => log(`no offline copy: ${e.message || e}`));
  }

  showIni();
  fit();
  welcome(WELCOME);
  say("idle", "Choose a program and an input, then Start. Click the picture to type to the program (H for its keys, F12 saves a screenshot).");

  // The address's choices fill the form; any of them starts the run.
  const params = new URLSearchParams(location.search);
  const given = {};
  for (const [k, v] of params) given[k] = v;
  for (const k of ["sb", "pas", "video", "trace", "args"]) if (given[k] !== undefined) extra[k] = given[k];
  if (given.program && PROGRAMS[given.program]) $("program").value = PROGRAMS[given.program];
  if (given.clock) $("clock").value = given.clock;
  if (given.keys) $("keys").value = given.keys;
  if (given.input !== undefined) {
    const sel = $("input");
    if (![...sel.options].some((o) => o.value === given.input)) sel.add(new Option(given.input, given.input));
    sel.value = given.input;
  }
  if (Object.keys(given).length) start(Object.assign({}, given));
})();
