// The run's page: reads the run's events (the JSON objects of the events file, embedded
// in the page) and draws the verdict, what needs attention, the timeline of every node
// and each node's console. Plain SVG and DOM, no library: the page opens offline as a
// single file.
'use strict';
(function () {
  const events = JSON.parse(document.getElementById('run-events').textContent);
  const run = events.find((e) => e.type === 'run') || { boards: [] };
  const summary = events.find((e) => e.type === 'summary') || null;
  const nodes = run.boards.map((b) => b.name);
  const runEnd = summary ? summary.t_ps : Math.max(1, ...events.map((e) => e.end_t_ps || e.t_ps || 0));
  const SVGNS = 'http://www.w3.org/2000/svg';

  // ---- Text ----
  // Text fields carry bytes as the code points of the same value: show control bytes as \xNN.
  function printable(s) {
    return String(s).replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => '\\x' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  }
  function seconds(ps) { return (ps / 1e12).toFixed(6) + ' s'; }
  function span(ps) {
    if (ps >= 1e12) return (ps / 1e12).toFixed(3) + ' s';
    if (ps >= 1e9) return (ps / 1e9).toFixed(3) + ' ms';
    if (ps >= 1e6) return (ps / 1e6).toFixed(3) + ' \u00b5s';
    return (ps / 1e3).toFixed(1) + ' ns';
  }
  function hex(bytes) { return bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' '); }
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Verdict, what needs attention, expectations ----
  function head() {
    const header = document.getElementById('verdict');
    const ok = summary && summary.exit === 0;
    header.className = ok ? 'success' : 'failure';
    header.appendChild(el('h1', {}, summary ? 'verdict: ' + summary.verdict + ' (exit ' + summary.exit + ')' : 'verdict: the run did not finish (no summary)'));
    if (summary)
      header.appendChild(el('div', { class: 'sub' }, nodes.length + ' nodes (' + nodes.join(', ') + '), ' + seconds(summary.t_ps) +
        ' simulated, ended by ' + summary.ended + '; frames on the air ' + summary.frames_on_air + ', collisions ' + summary.collisions));
    const attention = document.getElementById('attention');
    const items = [];
    if (summary) {
      for (const x of summary.expectations) if (x.met_t_ps === null) items.push('expectation NOT MET on ' + x.board + ': "' + printable(x.text) + '"');
      for (const x of summary.fail_on) if (x.seen_t_ps !== null) items.push('fail text seen on ' + x.board + ' at ' + seconds(x.seen_t_ps) + ': "' + printable(x.text) + '"');
      for (const f of summary.findings) items.push('attention: ' + f);
    }
    for (const e of events) if (e.type === 'fault') items.push('fault on ' + e.board + ' at ' + seconds(e.t_ps) + ': ' + e.message);
    if (items.length) {
      attention.appendChild(el('h2', {}, 'Needs attention'));
      const ul = el('ul');
      for (const i of items) ul.appendChild(el('li', { class: 'attention-item' }, i));
      attention.appendChild(ul);
    }
    const list = document.getElementById('expectation-list');
    if (summary) {
      for (const x of summary.expectations)
        list.appendChild(el('li', { class: x.met_t_ps === null ? 'not-met' : 'met' },
          x.board + ' expects "' + printable(x.text) + '": ' + (x.met_t_ps === null ? 'NOT MET' : 'met at ' + seconds(x.met_t_ps))));
      for (const x of summary.fail_on)
        list.appendChild(el('li', { class: x.seen_t_ps === null ? 'met' : 'not-met' },
          x.board + ' fails on "' + printable(x.text) + '": ' + (x.seen_t_ps === null ? 'not seen' : 'SEEN at ' + seconds(x.seen_t_ps))));
    }
    if (!list.children.length) list.appendChild(el('li', {}, 'no expectations and no fail texts were given'));
  }

  // ---- The rows of the timeline and what is on them ----
  const rows = [];  // {label, node, items: [{start, end, cls, label, event, bits}]}
  function row(label, node) { const r = { label, node, items: [] }; rows.push(r); return r; }
  const byNode = {};
  for (const n of nodes)
    byNode[n] = { phy: row('PHY state', n), radio: row('radio', n), irq: row('interrupts', n), console: row('console', n), spi: row('SPI', n), marks: row('diagnostics', n), lines: [] };
  const airFrames = {};
  const airRow = (tx) => airFrames[tx] || (airFrames[tx] = row('frames from ' + tx, 'air'));
  const collisions = row('collisions', 'air');
  const lastState = {}, carrier = {};
  function frameBits(e) {
    const bits = [];
    for (let i = 0; i < e.preamble_bits; i++) bits.push(i % 2);
    for (let i = e.sync_bits - 1; i >= 0; i--) bits.push((e.sync_word >>> i) & 1);
    const bytes = e.payload.concat(e.terminated ? [0xff] : []);
    for (const b of bytes) for (let i = 7; i >= 0; i--) bits.push((b >> i) & 1);
    return bits;
  }
  const frames = [];
  for (const e of events) {
    const n = byNode[e.board];
    const end = e.end_t_ps !== undefined ? e.end_t_ps : e.t_ps;
    switch (e.type) {
      case 'phy_state':
        if (!n) break;
        if (lastState[e.board]) lastState[e.board].end = e.t_ps;
        lastState[e.board] = { start: e.t_ps, end: runEnd, cls: 'phy ' + e.state, label: e.state, event: e };
        n.phy.items.push(lastState[e.board]);
        // A transmitter's carrier is on the air for as long as it is in PHY_TX, frames or
        // not: drawn under its frames, it shows what another transmitter collides with.
        if (carrier[e.board]) carrier[e.board].end = e.t_ps;
        carrier[e.board] = e.state === 'PHY_TX' ? { start: e.t_ps, end: runEnd, cls: 'carrier', label: 'carrier of ' + e.board, event: e } : null;
        if (carrier[e.board]) airRow(e.board).items.unshift(carrier[e.board]);
        break;
      case 'frame': {
        const f = { start: e.t_ps, end, cls: 'frame', label: 'frame from ' + e.board, event: e, bits: frameBits(e), index: frames.length };
        frames.push(e);
        if (n) n.radio.items.push(f);
        airRow(e.board).items.push(Object.assign({}, f, { cls: 'frame frame-air' }));
        break;
      }
      case 'reception':
        if (n) n.radio.items.push({ start: e.t_ps, end, cls: e.transmitter ? 'reception' : 'reception noise', label: e.transmitter ? 'reception from ' + e.transmitter : 'reception of noise', event: e });
        break;
      case 'collision':
        collisions.items.push({ start: e.t_ps, end: e.t_ps, cls: 'collision', label: e.text, event: e });
        if (n) n.marks.items.push({ start: e.t_ps, end: e.t_ps, cls: 'collision', label: e.text, event: e });
        break;
      case 'irq':
        if (n) n.irq.items.push({ start: e.t_ps, end, cls: 'irq', label: e.function, event: e });
        break;
      case 'console':
        if (!n) break;
        n.console.items.push({ start: e.t_ps, end, cls: 'console-span', label: printable(e.text), event: e });
        n.lines.push(e);
        break;
      case 'spi':
        if (n) n.spi.items.push({ start: e.t_ps, end, cls: 'spi', label: e.meaning, event: e });
        break;
      case 'diagnostic': case 'late_bit': case 'missed_bit': case 'fault': case 'fail_seen':
        if (n) n.marks.items.push({ start: e.t_ps, end: e.t_ps, cls: 'diag', label: e.type + ': ' + (e.text || e.message || ''), event: e });
        break;
      case 'expect_met':
        if (n) n.marks.items.push({ start: e.t_ps, end: e.t_ps, cls: 'check', label: 'expectation met: ' + printable(e.text), event: e });
        break;
    }
  }
  // Rows in order: each node's, then the air's.
  rows.sort((a, b) => (a.node === 'air') - (b.node === 'air'));

  // ---- Drawing ----
  const svg = document.getElementById('timeline');
  const ROW = 22, LABEL = 170, TOP = 24;
  let view = { from: 0, to: runEnd };
  let cursorAt = null;
  let selected = null;
  const phyColours = { PHY_SLEEP: '#c9c9c9', PHY_OFF: '#e0d6b8', PHY_ON: '#a6d49f', PHY_RX: '#7fb2ea', PHY_TX: '#f0b070' };
  function width() { return svg.clientWidth || 900; }
  function x(t) { return LABEL + (t - view.from) / (view.to - view.from) * (width() - LABEL - 8); }
  function timeAt(px) { return view.from + (px - LABEL) / (width() - LABEL - 8) * (view.to - view.from); }
  function svgEl(tag, attrs, text) {
    const e = document.createElementNS(SVGNS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function drawBits(g, item, y) {
    const bitTime = (item.end - item.start) / item.bits.length;
    const px = (x(item.start + bitTime) - x(item.start));
    if (px < 3) return;
    const first = Math.max(0, Math.floor((view.from - item.start) / bitTime));
    const last = Math.min(item.bits.length, Math.ceil((view.to - item.start) / bitTime));
    for (let i = first; i < last; i++) {
      const bx = x(item.start + i * bitTime);
      g.appendChild(svgEl('line', { x1: bx, x2: bx, y1: y, y2: y + ROW - 6, stroke: '#fff', 'stroke-width': 0.5 }));
      if (px >= 8) g.appendChild(svgEl('text', { x: bx + px / 2, y: y + ROW - 10, 'text-anchor': 'middle', class: 'bit' }, String(item.bits[i])));
    }
  }
  function draw() {
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const W = width();
    svg.setAttribute('height', TOP + rows.length * ROW + 24);
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + (TOP + rows.length * ROW + 24));
    // Time axis: ten ticks over the window.
    for (let i = 0; i <= 10; i++) {
      const t = view.from + (view.to - view.from) * i / 10;
      const tx = x(t);
      svg.appendChild(svgEl('line', { x1: tx, x2: tx, y1: TOP - 6, y2: TOP + rows.length * ROW, stroke: '#eee' }));
      svg.appendChild(svgEl('text', { x: tx, y: TOP - 10, 'text-anchor': i === 0 ? 'start' : i === 10 ? 'end' : 'middle', class: 'lane-label' }, (t / 1e12).toFixed(view.to - view.from < 1e7 ? 9 : 6)));
    }
    let lastNode = null;
    rows.forEach((r, i) => {
      const y = TOP + i * ROW;
      if (r.node !== lastNode) {
        svg.appendChild(svgEl('line', { x1: 0, x2: W, y1: y, y2: y, stroke: '#999' }));
        svg.appendChild(svgEl('text', { x: 4, y: y + 15, class: 'node-label lane-node', 'data-node': r.node }, r.node));
        lastNode = r.node;
      }
      svg.appendChild(svgEl('text', { x: 64, y: y + 15, class: 'lane-label' }, r.label));
      const g = svgEl('g', { class: 'row', 'data-row': r.node + ':' + r.label });
      for (const item of r.items) {
        if (item.end < view.from || item.start > view.to) continue;
        const x0 = Math.max(LABEL, x(item.start)), x1 = Math.min(W - 8, x(item.end));
        const attrs = { x: x0, y: y + 3, width: Math.max(1.5, x1 - x0), height: ROW - 6, class: item.cls + (item === selected ? ' selected' : '') };
        if (item.cls.startsWith('phy')) attrs.fill = phyColours[item.label] || '#ddd';
        if (item.start === item.end) { attrs.x = x0 - 3; attrs.width = 6; }
        if (item.index !== undefined) attrs['data-frame'] = item.index;
        const rect = svgEl('rect', attrs);
        rect.appendChild(svgEl('title', {}, item.label + ' (' + seconds(item.start) + (item.end > item.start ? ', ' + span(item.end - item.start) : '') + ')'));
        rect.addEventListener('click', (ev) => { ev.stopPropagation(); select(item); });
        g.appendChild(rect);
        if (item.bits) drawBits(g, item, y + 3);
        if (x1 - x0 > 50 && !item.bits)
          g.appendChild(svgEl('text', { x: x0 + 3, y: y + 15, class: 'lane-label', 'pointer-events': 'none' }, item.label.slice(0, Math.floor((x1 - x0) / 6))));
      }
      svg.appendChild(g);
    });
    if (cursorAt !== null && cursorAt >= view.from && cursorAt <= view.to)
      svg.appendChild(svgEl('line', { x1: x(cursorAt), x2: x(cursorAt), y1: TOP - 6, y2: TOP + rows.length * ROW, class: 'cursor' }));
    document.getElementById('window').textContent = seconds(view.from) + ' .. ' + seconds(view.to) + ' (' + span(view.to - view.from) + ')';
  }
  function setView(from, to) {
    const len = Math.max(1000, to - from);  // a nanosecond at the most
    from = Math.max(0, Math.min(from, runEnd - len));
    view = { from, to: Math.min(runEnd, from + len) };
    if (view.to - view.from < len) view.from = Math.max(0, view.to - len);
    draw();
  }
  function zoom(factor, about) {
    const at = about === undefined ? (view.from + view.to) / 2 : about;
    setView(at - (at - view.from) * factor, at + (view.to - at) * factor);
  }

  // ---- What was clicked ----
  function select(item) {
    selected = item;
    const e = item.event;
    const lines = [item.label, 'at ' + seconds(item.start) + (item.end > item.start ? ' for ' + span(item.end - item.start) : '')];
    if (e.type === 'frame') {
      lines.push('bytes: ' + hex(e.payload.concat(e.terminated ? [0xff] : [])));
      lines.push('text: "' + printable(e.text) + '"');
      lines.push('preamble ' + e.preamble_bits + ' bits, sync word ' + e.sync_word.toString(16).toUpperCase() + ' (' + e.sync_bits + ' bits)' + (e.terminated ? ', terminator FF' : ', no terminator'));
    } else if (e.type === 'spi') {
      lines.push('MOSI: ' + hex(e.mosi), 'MISO: ' + hex(e.miso));
    } else if (e.type === 'console') {
      lines.push('text: "' + printable(e.text) + '"');
    } else if (e.type === 'irq') {
      lines.push('interrupted ' + e.interrupted);
    } else if (e.type === 'reception') {
      lines.push(e.bits + ' bits clocked out');
    }
    const detail = document.getElementById('detail');
    detail.textContent = lines.join('\n');
    detail.dataset.type = e.type;
    const zoomTo = document.getElementById('zoom-selected');
    zoomTo.disabled = false;
    draw();
  }
  document.getElementById('zoom-selected').addEventListener('click', () => {
    if (!selected) return;
    const len = Math.max(selected.end - selected.start, 1e6);
    setView(selected.start - len * 0.1, selected.end + len * 0.1);
  });
  document.getElementById('zoom-bits').addEventListener('click', () => {
    const item = selected && selected.bits ? selected : rows.flatMap((r) => r.items).find((i) => i.bits && i.end >= view.from);
    if (!item) return;
    const bitTime = (item.end - item.start) / item.bits.length;
    select(item);
    setView(item.start - bitTime, item.start + 40 * bitTime);
  });
  document.getElementById('zoom-all').addEventListener('click', () => setView(0, runEnd));
  document.getElementById('zoom-in').addEventListener('click', () => zoom(0.5));
  document.getElementById('zoom-out').addEventListener('click', () => zoom(2));

  // ---- Consoles, and the line under the cursor ----
  const consoleLists = {};
  function consoles() {
    const box = document.getElementById('consoles');
    for (const n of nodes) {
      const div = el('div', { class: 'console', 'data-node': n });
      div.appendChild(el('h3', {}, n + ' console'));
      const ol = el('ol');
      for (const line of byNode[n].lines) {
        const li = el('li', {});
        li.appendChild(el('span', { class: 'at' }, (line.t_ps / 1e12).toFixed(6)));
        li.appendChild(document.createTextNode(printable(line.text) + (line.complete ? '' : ' [no line feed]')));
        li.addEventListener('click', () => { const len = view.to - view.from; setView(line.t_ps - len / 2, line.t_ps + len / 2); mark(line.t_ps); });
        ol.appendChild(li);
      }
      if (!byNode[n].lines.length) ol.appendChild(el('li', {}, '(nothing printed)'));
      div.appendChild(ol);
      box.appendChild(div);
      consoleLists[n] = ol;
    }
  }
  // The line each console was showing at time t: the last to have begun by then.
  function mark(t) {
    cursorAt = t;
    document.getElementById('cursor-time').textContent = 'cursor ' + seconds(t);
    for (const n of nodes) {
      const lines = byNode[n].lines, ol = consoleLists[n];
      let lo = 0, hi = lines.length;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (lines[mid].t_ps <= t) lo = mid + 1; else hi = mid; }
      for (const li of ol.querySelectorAll('.under-cursor')) li.classList.remove('under-cursor');
      if (lo > 0) {
        const li = ol.children[lo - 1];
        li.classList.add('under-cursor');
        if (li.offsetTop < ol.scrollTop || li.offsetTop > ol.scrollTop + ol.clientHeight - 16) ol.scrollTop = li.offsetTop - ol.clientHeight / 2;
      }
    }
  }

  // ---- Mouse: wheel zooms about the cursor, dragging pans, moving marks the consoles ----
  let drag = null;
  function svgX(ev) { const r = svg.getBoundingClientRect(); return (ev.clientX - r.left) * width() / r.width; }
  svg.addEventListener('wheel', (ev) => { ev.preventDefault(); zoom(ev.deltaY > 0 ? 1.25 : 0.8, timeAt(svgX(ev))); }, { passive: false });
  svg.addEventListener('mousedown', (ev) => { drag = { x: svgX(ev), view: Object.assign({}, view) }; });
  window.addEventListener('mouseup', () => { drag = null; });
  svg.addEventListener('mousemove', (ev) => {
    const px = svgX(ev);
    if (drag && Math.abs(px - drag.x) > 2) {
      const dt = (px - drag.x) / (width() - LABEL - 8) * (drag.view.to - drag.view.from);
      view = drag.view;
      setView(drag.view.from - dt, drag.view.to - dt);
      return;
    }
    if (px >= LABEL) { mark(timeAt(px)); draw(); }
  });
  window.addEventListener('resize', draw);

  head();
  consoles();
  draw();
  document.body.dataset.ready = 'yes';
})();
