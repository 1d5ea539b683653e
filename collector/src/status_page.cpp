// The status page: plain HTML and one small script that reads /api/meters and draws the chart
// as SVG, so the page works with no network beyond the collector.
#include "http_api.hpp"

namespace velmor::collector {

const char* const kStatusPageHtml = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Collector status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.2em 0 .3em; }
#summary { color: #555; margin-bottom: 1em; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .25em .6em; border-bottom: 1px solid #e4e4e4; vertical-align: top; }
th { background: #f0f0f0; font-weight: 600; }
.state { display: inline-block; min-width: 4.5em; text-align: center; border-radius: 3px; padding: 0 .4em; color: #fff; }
.state-ok { background: #2e7d32; } .state-failing { background: #ef6c00; }
.state-stale { background: #c62828; } .state-waiting { background: #757575; }
td.since, td.last { white-space: nowrap; }
.values span { display: inline-block; margin-right: 1em; white-space: nowrap; cursor: pointer; }
.values span:hover { text-decoration: underline; }
#chart-box { background: #fff; border: 1px solid #ddd; padding: .5em; margin: 1em 0; }
#chart { width: 100%; height: 260px; }
#chart .line { fill: none; stroke: #1565c0; stroke-width: 1.5; }
#chart .point { fill: #1565c0; }
#chart .axis { stroke: #999; stroke-width: 1; }
#chart text { font-size: 11px; fill: #555; }
select { margin-right: .6em; }
.error { color: #c62828; }
</style>
</head>
<body>
<h1>Collector <span id="collector"></span></h1>
<div id="summary">Loading&hellip;</div>
<div id="chart-box">
<label>Meter <select id="chart-meter"></select></label>
<label>Value <select id="chart-key"></select></label>
<label>Over <select id="chart-range"><option value="24h">the last day</option><option value="168h">the last week</option></select></label>
<span id="chart-note"></span>
<svg id="chart" viewBox="0 0 800 260" preserveAspectRatio="none" role="img" aria-label="chart"></svg>
</div>
<div id="buses"></div>
<script src="status.js"></script>
</body>
</html>
)html";

const char* const kStatusPageScript = R"js('use strict';
// Reads the collector's API and shows every bus and meter; the chart is drawn as SVG here.
let current = { meters: [] };
let chartMeter = '';
let chartKey = '';

function text(tag, content, cls) {
  const e = document.createElement(tag);
  if (content !== undefined) e.textContent = content;
  if (cls) e.className = cls;
  return e;
}

function when(iso) {
  return iso ? iso.replace('T', ' ').replace(/\.\d+Z$/, 'Z') : '-';
}

function fmt(v) {
  return typeof v === 'number' ? String(Math.round(v * 1e6) / 1e6) : '-';
}

function render(data) {
  current = data;
  document.getElementById('collector').textContent = data.collector;
  const counts = {};
  for (const m of data.meters) counts[m.state] = (counts[m.state] || 0) + 1;
  document.getElementById('summary').textContent =
    data.meters.length + ' meters on ' + data.buses.length + ' buses: ' +
    Object.keys(counts).sort().map(s => counts[s] + ' ' + s).join(', ') + ' (as of ' + when(data.time) + ')';
  const byBus = new Map();
  for (const b of data.buses) byBus.set(b.name, []);
  for (const m of data.meters) {
    if (!byBus.has(m.bus)) byBus.set(m.bus, []);
    byBus.get(m.bus).push(m);
  }
  const busInfo = new Map(data.buses.map(b => [b.name, b]));
  const box = document.createDocumentFragment();
  for (const [bus, meters] of byBus) {
    const section = text('section', undefined, 'bus');
    section.dataset.bus = bus;
    const bad = meters.filter(m => m.state === 'stale' || m.state === 'failing').length;
    const info = busInfo.get(bus);
    const busState = bad ? (bad + ' of ' + meters.length + ' meters failing') : 'ok';
    section.dataset.state = bad ? 'failing' : 'ok';
    section.appendChild(text('h2', 'Bus ' + bus + ': ' + busState +
      (info ? ', ' + info.cycles + ' cycles, busy ' + Math.round(info.busy * 100) + '%' : '')));
    const table = text('table');
    const head = text('tr');
    for (const h of ['Meter', 'State', 'Since', 'Last reading', 'Identification', 'Values'])
      head.appendChild(text('th', h));
    table.appendChild(head);
    for (const m of meters) {
      const row = text('tr', undefined, 'meter');
      row.dataset.meter = m.name;
      row.dataset.state = m.state;
      row.appendChild(text('td', m.name, 'name'));
      const st = text('td');
      st.appendChild(text('span', m.state, 'state state-' + m.state));
      row.appendChild(st);
      row.appendChild(text('td', when(m.since), 'since'));
      row.appendChild(text('td', when(m.last_reading), 'last'));
      row.appendChild(text('td', m.identification || '-'));
      const values = text('td', undefined, 'values');
      for (const k of Object.keys(m.values)) {
        const v = text('span', k + ' = ' + fmt(m.values[k]) + ' ' + (m.units[k] || ''));
        v.dataset.key = k;
        v.title = 'chart ' + k;
        v.addEventListener('click', () => choose(m.name, k));
        values.appendChild(v);
      }
      row.appendChild(values);
      table.appendChild(row);
    }
    section.appendChild(table);
    box.appendChild(section);
  }
  const buses = document.getElementById('buses');
  buses.replaceChildren(box);
  fillMeterChoice();
}

function fillMeterChoice() {
  const select = document.getElementById('chart-meter');
  const withValues = current.meters.filter(m => Object.keys(m.values).length);
  if (!chartMeter && withValues.length) chartMeter = withValues[0].name;
  const names = withValues.map(m => m.name).join('\n');
  if (select.dataset.names !== names) {
    select.replaceChildren(...withValues.map(m => new Option(m.name, m.name)));
    select.dataset.names = names;
  }
  select.value = chartMeter;
  fillKeyChoice();
}

function fillKeyChoice() {
  const meter = current.meters.find(m => m.name === chartMeter);
  const keys = meter ? Object.keys(meter.values) : [];
  // A counter or a measurement with a unit says more than a serial number.
  if (!keys.includes(chartKey)) {
    chartKey = keys.find(k => /^(energy|volume|power|flow|temperature)/.test(k) && meter.units[k]) ||
      keys.find(k => meter.units[k]) || keys[0] || '';
  }
  const select = document.getElementById('chart-key');
  select.replaceChildren(...keys.map(k => new Option(k, k)));
  select.value = chartKey;
}

function choose(meter, key) {
  chartMeter = meter;
  chartKey = key;
  fillMeterChoice();
  drawChart();
}

function svg(tag, attrs) {
  const e = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}

async function drawChart() {
  const chart = document.getElementById('chart');
  const note = document.getElementById('chart-note');
  if (!chartMeter || !chartKey) {
    chart.replaceChildren();
    note.textContent = 'no values yet';
    return;
  }
  const range = document.getElementById('chart-range').value;
  const url = 'api/meters/' + encodeURIComponent(chartMeter) + '/readings?since=' + range +
    '&key=' + encodeURIComponent(chartKey);
  let data;
  try {
    const reply = await fetch(url);
    data = await reply.json();
  } catch (e) {
    note.textContent = 'cannot read the readings: ' + e;
    note.className = 'error';
    return;
  }
  const points = data.readings.filter(r => typeof r.values[chartKey] === 'number')
    .map(r => [Date.parse(r.time), r.values[chartKey]]);
  note.className = '';
  note.textContent = points.length + ' readings' + (data.more ? ' (the first ' + points.length + ')' : '');
  const W = 800, H = 260, L = 70, R = 10, T = 10, B = 30;
  const now = Date.now();
  const x0 = now - (range === '24h' ? 24 : 168) * 3600e3;
  let lo = Math.min(...points.map(p => p[1])), hi = Math.max(...points.map(p => p[1]));
  if (!points.length) { lo = 0; hi = 1; }
  if (lo === hi) { lo -= 1; hi += 1; }
  const X = t => L + (t - x0) / (now - x0) * (W - L - R);
  const Y = v => T + (hi - v) / (hi - lo) * (H - T - B);
  const parts = [
    svg('line', { class: 'axis', x1: L, y1: H - B, x2: W - R, y2: H - B }),
    svg('line', { class: 'axis', x1: L, y1: T, x2: L, y2: H - B }),
  ];
  for (const [v, y] of [[hi, T + 4], [lo, H - B]]) {
    const label = svg('text', { x: L - 4, y: y, 'text-anchor': 'end' });
    label.textContent = fmt(v);
    parts.push(label);
  }
  for (const [t, anchor] of [[x0, 'start'], [now, 'end']]) {
    const label = svg('text', { x: X(t), y: H - B + 16, 'text-anchor': anchor });
    label.textContent = when(new Date(t).toISOString());
    parts.push(label);
  }
  if (points.length) {
    parts.push(svg('polyline', { class: 'line',
      points: points.map(p => X(p[0]).toFixed(1) + ',' + Y(p[1]).toFixed(1)).join(' ') }));
    for (const p of points)
      parts.push(svg('circle', { class: 'point', cx: X(p[0]).toFixed(1), cy: Y(p[1]).toFixed(1), r: 2.5 }));
  }
  chart.replaceChildren(...parts);
  chart.dataset.points = String(points.length);
  chart.dataset.key = chartKey;
  chart.dataset.meter = chartMeter;
}

async function refresh() {
  try {
    const reply = await fetch('api/meters');
    render(await reply.json());
    // When the meters first showed, in ms since the page was asked for (for the benchmark).
    if (!document.body.dataset.renderedMs)
      document.body.dataset.renderedMs = String(Math.round(performance.now()));
    await drawChart();
    document.body.dataset.loaded = 'yes';
  } catch (e) {
    const summary = document.getElementById('summary');
    summary.textContent = 'cannot reach the collector: ' + e;
    summary.className = 'error';
  }
}

document.getElementById('chart-meter').addEventListener('change', e => {
  chartMeter = e.target.value;
  fillKeyChoice();
  drawChart();
});
document.getElementById('chart-key').addEventListener('change', e => {
  chartKey = e.target.value;
  drawChart();
});
document.getElementById('chart-range').addEventListener('change', drawChart);
refresh();
setInterval(refresh, 30000);
)js";

}  // namespace velmor::collector
