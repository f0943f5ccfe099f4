// The page's offline copy: everything it needs to start and run both
// programs is kept when the page is first loaded. The server's copy comes
// first while there is a server (so a new build is seen at once); the kept
// one serves when there is none.
"use strict";
const CACHE = "freqtide-page";
const FILES = ["./", "index.html", "freqtide.js", "manifest.webmanifest", "icon-192.png", "icon-512.png",
  "freqtide-sb.js", "freqtide-sb.wasm", "freqtide-pas.js", "freqtide-pas.wasm"];

self.addEventListener("install", (e) => {
  e.waitUntil(caches.open(CACHE).then((c) => c.addAll(FILES)).then(() => self.skipWaiting()));
});
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (e) => {
  const req = e.request;
  if (req.method !== "GET" || new URL(req.url).origin !== self.location.origin) return;
  e.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const res = await fetch(req);
      if (res.ok) await cache.put(req, res.clone());
      return res;
    } catch (err) {
      // No server: the kept copy (an address with a query is the page).
      const kept = await cache.match(req, { ignoreSearch: true });
      if (kept) return kept;
      throw err;
    }
  })());
});
