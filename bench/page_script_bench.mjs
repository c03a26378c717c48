// What our page script costs a page that adds content after load: 10,000
// elements (each with a text node) added one by one, in one innerHTML, and as
// 100 subtrees of 100, timed in headless Chromium until the microtasks after
// them (our MutationObserver's records) have run, and until the next frame
// has been drawn. The references are the same page without our script and
// with an observer that does nothing (the floor for any script that sees
// added content), measured in the same run; the ratios are what counts on a
// shared machine.
// usage: node page_script_bench.mjs BREZLIN_CLI (playwright-core from
// tests/browser, installed by npm ci there)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { launch, open, serve } from '../tests/browser/harness.mjs';

const cli = resolve(process.argv[2] ?? 'build/dev/cli/brezlin-cli');
const kRuns = 9;
const kNodes = 10000;

const script = execFileSync(cli, ['script']).toString();
const link = execFileSync(cli, ['snippet', '--style', 'csp', 'jan@example.com']).toString().trim();
// The floor any script that sees added content pays: an observer that does nothing.
const emptyObserver = 'new MutationObserver(function(){}).observe(document,{childList:true,subtree:true})';
function page(head) {
  return '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><link rel="icon" href="data:,">' +
      (head ? `<script>${head}</script>` : '') +
      `</head><body><p>Write to ${link}.</p><ul id="list"></ul></body></html>\n`;
}

// Runs in the page: the time to add the nodes in `shape`.
function addNodes([shape, count, drawn]) {
  const list = document.getElementById('list');
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return settle().then(() => {
    const start = performance.now();
    if (shape === 'one by one') {
      for (let i = 0; i < count; i++) {
        const item = document.createElement('li');
        item.textContent = `item ${i}`;
        list.appendChild(item);
      }
    } else if (shape === 'one innerHTML') {
      let html = '';
      for (let i = 0; i < count; i++) html += `<li>item ${i}</li>`;
      list.innerHTML = html;
    } else {
      for (let j = 0; j < count / 100; j++) {
        const group = document.createElement('li');
        let html = '';
        for (let i = 0; i < 99; i++) html += `<b>item ${i}</b>`;
        group.innerHTML = html;
        list.appendChild(group);
      }
    }
    // Until the microtasks that follow have run (the DOM work alone), or
    // until the next frame is drawn (what a visitor waits for).
    const done = drawn ? new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
      : Promise.resolve();
    return done.then(() => performance.now() - start);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const folder = mkdtempSync(join(tmpdir(), 'brezlin-page-script-bench-'));
writeFileSync(join(folder, 'without.html'), page(''));
writeFileSync(join(folder, 'observer.html'), page(emptyObserver));
writeFileSync(join(folder, 'with.html'), page(script));
const server = await serve(folder);
const browser = await launch();
try {
  console.log(`${kNodes} elements added, ${kRuns} runs each, in the same browser`);
  for (const drawn of [false, true]) {
  console.log(drawn ? 'until the next frame is drawn' : 'the DOM work alone');
  for (const shape of ['one by one', 'one innerHTML', 'subtrees of 100']) {
    const times = { without: [], observer: [], with: [] };
    for (let run = 0; run < kRuns; run++) {
      for (const name of Object.keys(times)) {
        const view = await open(browser, `${server.origin}/${name}.html`, { scripts: true });
        times[name].push(await view.page.evaluate(addNodes, [shape, kNodes, drawn]));
        await view.close();
      }
    }
    // The fastest run is the one least disturbed by the rest of the machine.
    for (const [what, pick] of [['median', median], ['fastest', (values) => Math.min(...values)]]) {
      const [without, observer, withScript] = [pick(times.without), pick(times.observer), pick(times.with)];
      console.log(`${shape.padEnd(16)} ${what.padEnd(8)} without ${without.toFixed(1).padStart(6)} ms   ` +
          `empty observer ${observer.toFixed(1).padStart(6)} ms (${(observer / without).toFixed(2)}x)   ` +
          `ours ${withScript.toFixed(1).padStart(6)} ms (${(withScript / without).toFixed(2)}x)`);
    }
  }
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(folder, { recursive: true });
}
