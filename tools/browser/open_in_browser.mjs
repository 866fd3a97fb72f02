// Opens what linksim wrote in headless Chromium (Debian's chromium, driven by
// puppeteer-core) with the network off, as a person would, and prints what it found as
// one JSON object; the tests (tests/browser_test.cpp) judge it.
//
//   node open_in_browser.mjs page FILE.html SHOT.png
//     the run's page: errors on its console, requests it tried, the verdict, the nodes of
//     the timeline, what needs attention and whether it stands above the timeline, the
//     detail shown after clicking the first frame, the bits shown after "a frame's bits".
//   node open_in_browser.mjs document FILE.html[#ANCHOR] SHOT.png
//     any other page from disk (genhtml's coverage report): errors, requests, its title
//     and how much text it shows, at the anchor if one is given.
//   node open_in_browser.mjs trace FILE.json SHOT.png
//     the trace in speedscope (from npm, opened from its own files): errors, and the
//     profiles it made of it (one per track) with the name of the first.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const [what, file, shot] = process.argv.slice(2);
if (!['page', 'document', 'trace'].includes(what) || !file || !shot) {
  console.error('usage: node open_in_browser.mjs page|document|trace FILE SHOT.png');
  process.exit(2);
}

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-extensions'],
});
const found = { consoleErrors: [], pageErrors: [], requestsRefused: [] };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 1300 });
  // Generous: the tests share the machine with builds.
  page.setDefaultTimeout(90000);
  page.setDefaultNavigationTimeout(90000);
  // The network is off: any request other than the files opened is refused and told.
  await page.setOfflineMode(true);
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (r.url().startsWith('file:')) return r.continue();
    found.requestsRefused.push(r.url());
    return r.abort();
  });
  page.on('console', (m) => { if (m.type() === 'error') found.consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => found.pageErrors.push(String(e)));

  if (what === 'page') {
    await page.goto('file://' + path.resolve(file), { waitUntil: 'load' });
    await page.waitForSelector('body[data-ready="yes"]', { timeout: 90000 });
    Object.assign(found, await page.evaluate(() => {
      const top = (sel) => { const e = document.querySelector(sel); return e ? e.getBoundingClientRect().top : null; };
      return {
        verdict: document.querySelector('#verdict h1')?.textContent ?? null,
        verdictClass: document.querySelector('#verdict')?.className ?? null,
        nodes: [...document.querySelectorAll('#timeline .lane-node')].map((e) => e.textContent),
        consoles: [...document.querySelectorAll('#consoles .console')].map((e) => e.dataset.node),
        attention: [...document.querySelectorAll('#attention li')].map((e) => e.textContent),
        attentionTop: top('#attention li'),
        timelineTop: top('#timeline'),
        mapNodes: [...document.querySelectorAll('#map .node')].map((e) => e.dataset.node),
        frames: document.querySelectorAll('#timeline rect.frame').length,
      };
    }));
    // A frame's bytes after a click on it.
    const frame = await page.$('#timeline rect.frame');
    if (frame) {
      await frame.click();
      found.detail = await page.$eval('#detail', (e) => e.textContent);
    }
    await page.click('#zoom-bits');
    found.bitsShown = await page.$$eval('#timeline text.bit', (e) => e.length);
    found.window = await page.$eval('#window', (e) => e.textContent);
    // The console line under the cursor: hover the middle of the timeline.
    const box = await (await page.$('#zoom-all')).click().then(() => page.$eval('#timeline', (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width * 0.6, y: r.top + 40 }; }));
    await page.mouse.move(box.x, box.y);
    found.underCursor = await page.$$eval('#consoles li.under-cursor', (e) => e.map((li) => li.textContent));
    await page.screenshot({ path: shot, fullPage: true });
  } else if (what === 'document') {
    const [name, anchor] = file.split('#');
    await page.goto('file://' + path.resolve(name) + (anchor ? '#' + anchor : ''), { waitUntil: 'load' });
    Object.assign(found, await page.evaluate(() => ({ title: document.title, textLength: document.body.innerText.length })));
    await page.screenshot({ path: shot });
  } else {
    // speedscope's own way of opening a file from its command line: a script beside it
    // that hands the file over, named in the page's address.
    const viewer = path.join(here, 'node_modules/speedscope/dist/release/index.html');
    const loader = path.join(os.tmpdir(), `speedscope-load-${process.pid}.js`);
    const bytes = fs.readFileSync(file).toString('base64');
    fs.writeFileSync(loader, `speedscope.loadFileFromBase64(${JSON.stringify(path.basename(file))}, ${JSON.stringify(bytes)})`);
    try {
      await page.goto('file://' + viewer + '#localProfilePath=' + loader, { waitUntil: 'load' });
      // Loaded: the toolbar names the profile shown, "NAME (1/N)" for N profiles (a track
      // each); a failed import says so instead.
      await page.waitForFunction(() => /\(\d+\/\d+\)|went wrong|rror/.test(document.body.innerText), { timeout: 90000 })
        .catch(() => { found.timedOut = true; });
      found.text = await page.evaluate(() => document.body.innerText.slice(0, 2000));
      const shown = /\n(.*) \(1\/(\d+)\)/.exec(found.text);
      found.profile = shown ? shown[1] : null;
      found.profiles = shown ? Number(shown[2]) : 0;
      await page.screenshot({ path: shot });
    } finally {
      fs.rmSync(loader, { force: true });
    }
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(found));
