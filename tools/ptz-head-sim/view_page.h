// The live view: one page, its style and script inline, no outside
// assets.  It polls /state every 200 ms and draws what it gets.
#pragma once

namespace headsim {

// Holds the whole web page as one raw string, whose PAGE delimiter lets quotes and parentheses
// stand unescaped. In the script, poll fetches /state, hands the JSON to render and sets its next
// timer only after that attempt has ended, so requests do not overlap. An error in fetching,
// parsing or drawing lands in the status text, and polling goes on. Positions arrive in degrees:
// pan turns its needle clockwise from the top, while tilt is negated because positive SVG rotation
// is clockwise. A zoom of 30000 with a maximum of 65535 fills about 45.8% of the bar. Both lists
// are rebuilt on every answer, frames in reverse array order.
constexpr const char kViewPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>ptz-head-sim</title>
<style>
body { font-family: sans-serif; background: #f4f4f0; color: #222; margin: 1.5em; }
h1 { font-size: 1.3em; margin: 0 0 0.8em; }
.row { display: flex; gap: 2.5em; align-items: flex-start; flex-wrap: wrap; }
.panel { background: #fff; border: 1px solid #ccc; border-radius: 8px; padding: 0.8em 1.2em; }
.panel h2 { font-size: 1em; margin: 0 0 0.4em; }
.value { font-size: 1.6em; font-variant-numeric: tabular-nums; }
#zoombar { width: 220px; height: 22px; border: 1px solid #888; background: #eee; margin-top: 0.6em; }
#zoomfill { height: 100%; width: 0; background: #3a7bd5; }
#frames { font-family: monospace; font-size: 0.9em; margin: 0; padding-left: 1.6em; }
#frames .sent { color: #1d6b2f; }
#frames .received { color: #1a3f8f; }
#status { color: #a33; }
</style>
</head>
<body>
<h1>Head <span id="protocol">-</span> at address <span id="address">-</span>
 <span id="moving"></span> <span id="status"></span></h1>
<div class="row">
 <div class="panel"><h2>Pan</h2>
  <svg width="180" height="180" viewBox="-100 -100 200 200" aria-label="pan dial">
   <circle r="92" fill="#fafafa" stroke="#555" stroke-width="3"/>
   <g stroke="#999" stroke-width="2">
    <line y1="-92" y2="-80"/><line x1="92" x2="80"/><line y1="92" y2="80"/><line x1="-92" x2="-80"/>
   </g>
   <text y="-64" text-anchor="middle" font-size="14">0</text>
   <text x="66" y="5" text-anchor="middle" font-size="14">90</text>
   <text y="76" text-anchor="middle" font-size="14">180</text>
   <text x="-64" y="5" text-anchor="middle" font-size="14">270</text>
   <line id="panneedle" y2="-78" stroke="#c0392b" stroke-width="5" stroke-linecap="round"/>
   <circle r="6" fill="#333"/>
  </svg>
  <div class="value"><span id="pan">-</span>&deg;</div>
 </div>
 <div class="panel"><h2>Tilt</h2>
  <svg width="120" height="180" viewBox="-10 -100 120 200" aria-label="tilt gauge">
   <path d="M 0 -90 A 90 90 0 0 1 0 90" fill="none" stroke="#555" stroke-width="3"/>
   <line x1="0" x2="100" stroke="#bbb" stroke-dasharray="4 4"/>
   <text x="4" y="-92" font-size="12">+90</text><text x="4" y="100" font-size="12">-90</text>
   <line id="tiltneedle" x2="86" stroke="#c0392b" stroke-width="5" stroke-linecap="round"/>
   <circle r="6" fill="#333"/>
  </svg>
  <div class="value"><span id="tilt">-</span>&deg;</div>
 </div>
 <div class="panel"><h2>Zoom</h2>
  <div class="value"><span id="zoom">-</span> / <span id="zoommax">-</span></div>
  <div id="zoombar"><div id="zoomfill"></div></div>
  <h2 style="margin-top:1em">Presets</h2>
  <ul id="presets"></ul>
 </div>
</div>
<div class="panel" style="margin-top:1.5em"><h2>Recent frames</h2><ol id="frames"></ol></div>
<script>
"use strict";
function text(id, value) { document.getElementById(id).textContent = value; }
function render(s) {
  text("protocol", s.protocol);
  text("address", s.address);
  text("moving", s.moving ? "(moving)" : "(still)");
  text("status", s.power ? "" : "power off");
  text("pan", s.pan.toFixed(2));
  text("tilt", s.tilt.toFixed(2));
  text("zoom", Math.round(s.zoom));
  text("zoommax", s.zoom_max);
  document.getElementById("panneedle").setAttribute("transform", "rotate(" + s.pan + ")");
  document.getElementById("tiltneedle").setAttribute("transform", "rotate(" + (-s.tilt) + ")");
  document.getElementById("zoomfill").style.width = (100 * s.zoom / s.zoom_max) + "%";
  const presets = document.getElementById("presets");
  presets.replaceChildren();
  for (const p of s.presets) {
    const item = document.createElement("li");
    item.textContent = p.number + ": pan " + p.pan.toFixed(2) + ", tilt " + p.tilt.toFixed(2)
      + ", zoom " + Math.round(p.zoom);
    presets.appendChild(item);
  }
  const frames = document.getElementById("frames");
  frames.replaceChildren();
  for (const f of s.frames.slice().reverse()) {
    const item = document.createElement("li");
    item.className = f.direction;
    item.textContent = (f.direction === "sent" ? "<- " : "-> ") + f.bytes + "  " + f.meaning;
    frames.appendChild(item);
  }
}
async function poll() {
  try {
    const answer = await fetch("/state", { cache: "no-store" });
    render(await answer.json());
  } catch (error) {
    text("status", "no answer from the simulator");
  }
  setTimeout(poll, 200);
}
poll();
</script>
</body>
</html>
)PAGE";

} // namespace headsim
