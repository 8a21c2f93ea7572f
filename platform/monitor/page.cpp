// The monitor's one page: plain HTML, CSS and script, no external resources. It follows the event
// stream ("state", "log", "preview") and never polls.
#include "monitor/monitor.h"

namespace vt::monitor {

// Turns the events into the display inside the browser: a state event carries the complete state,
// so render rebuilds the tables from it, and needs a channel row numbered 3, whose meaning cell it
// looks up by id. A new connection gets the kept log again, so appendLog skips any seq up to
// lastSeq; each line adds two nodes, so the cap of 1000 nodes keeps 500 lines. A preview event
// brings just a frame number: if 9 and 10 arrive while 8 loads, onload then fetches 10 alone, and
// a failed load waits for the next preview event. Server text enters through textContent, so
// markup in file names shows literally.
const char* const kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vistrane show monitor</title>
<style>
  :root { color-scheme: dark; --bg:#111; --panel:#1c1c1c; --line:#333; --dim:#999; --ok:#3c3; --bad:#e44; }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: #eee; font: 14px/1.35 system-ui, sans-serif; }
  header { display: flex; flex-wrap: wrap; gap: .3em 1em; align-items: center; padding: .5em .8em;
           background: var(--panel); border-bottom: 1px solid var(--line); }
  header h1 { font-size: 1.05em; margin: 0; }
  .badge { padding: .1em .5em; border-radius: .8em; background: #333; }
  .badge.bad { background: var(--bad); color: #fff; } .badge.ok { background: #264; }
  #led { display: inline-block; width: .9em; height: .9em; border-radius: 50%; background: #400;
         vertical-align: -.1em; border: 1px solid #600; }
  #led.on { background: #f33; box-shadow: 0 0 .4em #f33; }
  main { display: grid; gap: .8em; padding: .8em; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); }
  section { background: var(--panel); border: 1px solid var(--line); border-radius: .4em; padding: .6em; min-width: 0; }
  h2 { font-size: .95em; margin: 0 0 .4em; color: var(--dim); font-weight: 600; text-transform: uppercase; }
  #preview { width: 100%; aspect-ratio: 16 / 9; object-fit: contain; background: #000; display: block; }
  table { width: 100%; border-collapse: collapse; }
  td, th { text-align: left; padding: .15em .35em; border-bottom: 1px solid var(--line); vertical-align: top; }
  th { color: var(--dim); font-weight: normal; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; width: 3.5em; }
  td.alpha { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
  .swatch { display: inline-block; width: 1em; height: 1em; border: 1px solid #555; vertical-align: -.15em; }
  .empty td { color: #666; }
  #log { height: 18em; overflow-y: auto; margin: 0; font: 12px/1.3 ui-monospace, monospace; white-space: pre-wrap; }
  #log .t { color: var(--dim); }
  .wide { grid-column: 1 / -1; }
  small { color: var(--dim); }
</style>
</head>
<body>
<header>
  <h1>Vistrane show monitor</h1>
  <span id="conn" class="badge bad">connecting</span>
  <span id="dmx" class="badge">DMX</span>
  <span>LED <span id="led"></span> <small id="ledmode"></small></span>
  <small id="settings"></small>
</header>
<main>
  <section>
    <h2>Output</h2>
    <img id="preview" alt="live preview of the output" data-centre="">
    <small>centre <span id="centre" class="swatch"></span> <span id="centretext"></span> · <span id="screen"></span>
      · <a href="/snapshot.png" target="_blank">full-size snapshot</a></small><br>
    <small><span id="video"></span> · <span id="stick"></span></small>
  </section>
  <section>
    <h2>Layer stack</h2>
    <table>
      <thead><tr><th>Layer</th><th>What</th><th>Alpha</th><th>State / file</th></tr></thead>
      <tbody id="layers"></tbody>
    </table>
  </section>
  <section>
    <h2>Channels</h2>
    <table>
      <thead><tr><th>Ch</th><th>Name</th><th class="num">Value</th><th>Meaning</th></tr></thead>
      <tbody id="channels"></tbody>
    </table>
  </section>
  <section>
    <h2>DMX input</h2>
    <div id="input"></div>
    <table>
      <thead><tr><th>Source</th><th>Name</th><th class="num">Prio</th><th class="num">pkt/s</th><th>Seen</th></tr></thead>
      <tbody id="sources"></tbody>
    </table>
  </section>
  <section class="wide">
    <h2>Player output</h2>
    <pre id="log"></pre>
  </section>
</main>
<script>
"use strict";
const $ = id => document.getElementById(id);
function cell(tr, text, cls) { const td = document.createElement("td"); td.textContent = text; if (cls) td.className = cls; tr.appendChild(td); return td; }
function rows(tbody, list, fill) {
  tbody.replaceChildren(...list.map(item => { const tr = document.createElement("tr"); fill(tr, item); return tr; }));
}
function base(path) { const i = path.lastIndexOf("/"); return i < 0 ? path : path.slice(i + 1); }
// An opacity 0..255 in the channel's unit, with its share.
function level(v) { return v === "" ? "" : v + " (" + Math.round(v * 100 / 255) + " %)"; }

function render(s) {
  const st = s.settings;
  $("settings").textContent = "address " + st.address + " · personality " + st.personality +
    " · resolution " + st.resolution_text + (st.percent_mode ? " · percent mode" : "") +
    (st.origins.length ? " · set by " + st.origins.map(o => o.name + " " + o.from).join(", ") : "");
  const d = s.dmx;
  const dmx = $("dmx");
  dmx.textContent = d.lost ? d.lost : "DMX " + d.input + " " + d.frames_per_second.toFixed(1) + " frames/s";
  dmx.className = "badge " + (d.lost ? "bad" : "ok");
  $("input").textContent = d.input + ": " + d.frames + " frames, " + d.frames_per_second.toFixed(1) +
    " frames/s, " + d.checksum_errors + " checksum errors" +
    (d.table ? " · sources: table of " + d.table.limit + ", " + d.table.refused + " refused, " +
      d.table.gave_way + " gave way to a higher priority" : "") +
    (d.rdm_requests !== undefined ? " · RDM requests " + d.rdm_requests : "");
  rows($("sources"), d.sources, (tr, x) => {
    cell(tr, x.protocol + " " + x.address + (x.active ? "" : " (inactive)"));
    cell(tr, x.name); cell(tr, x.priority < 0 ? "" : x.priority, "num");
    cell(tr, x.packets_per_second.toFixed(1), "num"); cell(tr, x.last_seen_s.toFixed(1) + " s ago");
  });
  rows($("channels"), s.channels, (tr, c) => {
    tr.id = "ch" + c.ch;
    cell(tr, c.ch, "num"); cell(tr, c.name); cell(tr, c.value, "num").className = "num value";
    cell(tr, c.meaning + (c.used !== undefined ? " (as " + c.used + ")" : "")).className = "meaning";
  });
  $("ch3").querySelector(".meaning").id = "file";
  const stack = [];
  // The dimmer shows the picture level, as channel 1 gives it (255: full picture).
  stack.push({layer: s.dimmer.layer, what: "Dimmer", alpha: s.dimmer.picture,
              text: s.dimmer.picture === 255 ? "full picture" : s.dimmer.picture === 0 ? "black" : "picture level"});
  stack.push({layer: s.overlay.layer, what: "Overlay " + s.overlay.number, alpha: s.overlay.opacity, text: base(s.overlay.file)});
  const wash = {layer: s.wash.layer, what: "Wash", alpha: s.wash.opacity, text: s.wash.position, colour: s.wash.colour};
  if (s.wash.position === "in front") stack.push(wash);
  s.layers.filter(l => l.state !== "empty").sort((a, b) => b.layer - a.layer)
    .forEach(l => stack.push({layer: l.layer, what: l.slot, alpha: l.alpha, text: l.state + " · " + l.mode + " · " + base(l.file) +
      (l.position_percent !== undefined ? " · at " + l.position_percent + " %" : "") +
      (l.remaining_s !== undefined ? ", about " + l.remaining_s.toFixed(1) + " s left" : "")}));
  if (s.wash.position !== "in front") stack.push(wash);
  s.layers.filter(l => l.state === "empty").forEach(l => stack.push({layer: "", what: l.slot, alpha: "", text: "empty", empty: true}));
  rows($("layers"), stack, (tr, x) => {
    if (x.empty) tr.className = "empty";
    cell(tr, x.layer, "num"); cell(tr, x.what); cell(tr, level(x.alpha), "alpha");
    const td = cell(tr, x.text);
    if (x.colour) { const sw = document.createElement("span"); sw.className = "swatch"; sw.style.background = x.colour; td.prepend(sw, " "); }
  });
  $("led").className = s.led.on ? "on" : "";
  $("ledmode").textContent = s.led.mode;
  if (s.screen) $("screen").textContent = s.screen.width + "x" + s.screen.height;
  $("video").textContent = "video frames: " + s.video.presented + " shown, " + s.video.skipped + " skipped, " + s.video.late + " late";
  $("stick").textContent = s.stick.mounted ? "stick mounted, " + s.stick.files + " files" : "no stick mounted";
}

let lastSeq = 0;
function appendLog(lines) {
  const log = $("log");
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  for (const l of lines) {
    if (l.seq <= lastSeq) continue;
    lastSeq = l.seq;
    const t = document.createElement("span"); t.className = "t";
    t.textContent = new Date(l.t).toLocaleTimeString([], {hour12: false}) + "." + String(l.t % 1000).padStart(3, "0") + " ";
    log.append(t, l.text + "\n");
  }
  while (log.childNodes.length > 1000) log.firstChild.remove();
  if (atEnd) log.scrollTop = log.scrollHeight;
}

// One preview request at a time; the newest number wins.
const img = $("preview");
let loading = false, wanted = 0, shown = 0;
function loadPreview() {
  if (loading || wanted <= shown) return;
  loading = true;
  const n = wanted;
  img.onload = () => { shown = n; loading = false; centre(); loadPreview(); };
  img.onerror = () => { loading = false; };
  img.src = "/preview.jpg?n=" + n;
}
const canvas = document.createElement("canvas");
function centre() {
  canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
  const g = canvas.getContext("2d", {willReadFrequently: true});
  g.drawImage(img, 0, 0);
  const p = g.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
  const hex = "#" + [p[0], p[1], p[2]].map(v => v.toString(16).padStart(2, "0")).join("");
  img.dataset.centre = hex; img.dataset.frame = shown;
  $("centre").style.background = hex; $("centretext").textContent = hex;
}

const es = new EventSource("/api/events");
es.onopen = () => { $("conn").textContent = "live"; $("conn").className = "badge ok"; };
es.onerror = () => { $("conn").textContent = "reconnecting"; $("conn").className = "badge bad"; };
es.addEventListener("state", e => render(JSON.parse(e.data)));
es.addEventListener("log", e => appendLog(JSON.parse(e.data)));
es.addEventListener("preview", e => { wanted = Math.max(wanted, JSON.parse(e.data).n); loadPreview(); });
</script>
</body>
</html>
)PAGE";

}  // namespace vt::monitor
