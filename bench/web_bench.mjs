// The page's figures in Debian's headless Chromium, next to their targets:
// the gzip sizes of the snippet part and of the page library loaded later,
// the time to ready after navigation with a cold browser, a 100,000-character
// address shown, and a 1 MB page protected (the first time, which loads the
// page library, and again).
// On a shared machine the times say little alone, so each comes with a
// reference measured in the same run: a cold browser's time to load an
// empty page, the time to show the same snippet text without the module,
// brezlin-cli protecting the same page natively.
// usage: node web_bench.mjs WEB_FOLDER BREZLIN_CLI (after scripts/web.sh;
// playwright-core from tests/browser, installed by npm ci there)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { launch, open, serve } from '../tests/browser/harness.mjs';

const web = resolve(process.argv[2] ?? 'build/web');
const cli = resolve(process.argv[3] ?? 'build/test/cli/brezlin-cli');
const kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'";
const kRuns = 5;

const gzipped = (names) => names.reduce(
    (sum, name) => sum + gzipSync(readFileSync(join(web, name)), { level: 9 }).length, 0);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;
const seconds = (time) => `${(time / 1000).toFixed(3)} s`;

const ratio = (time, reference) => `${seconds(reference)} reference, ${(time / reference).toFixed(1)}x`;

function line(what, value, target, within) {
  console.log(`${what.padEnd(54)} ${value.padStart(10)}` +
      (target ? `   target ${target.padEnd(7)} ${within ? 'ok' : 'OVER'}` : ''));
}

// Time from a click on the button `id` until the first frame in which the
// page shows its result: the snippet, or the protected page.
async function clickUntilShown(page, id) {
  return page.evaluate((button) => new Promise((done) => {
    const shown = button === 'go' ? () => document.getElementById('snippet').value !== ''
                                  : () => !document.getElementById('protect-result').hidden;
    const start = performance.now();
    const poll = () => (shown() ? done(performance.now() - start) : requestAnimationFrame(poll));
    document.getElementById(button).click();
    requestAnimationFrame(poll);
  }), id);
}

// A fresh browser: nothing cached or compiled. The empty page is ready at
// its load event, ours when it marks itself ready, in ms after navigation.
async function coldLoad(url) {
  const browser = await launch();
  try {
    const page = await (await browser.newContext()).newPage();
    await page.goto(url, { waitUntil: 'load' });
    return await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd);
  } finally {
    await browser.close();
  }
}

async function coldReady(url) {
  const browser = await launch();
  try {
    const page = await (await browser.newContext()).newPage();
    await page.addInitScript(() => {
      new MutationObserver(() => {
        if (document.documentElement.dataset.ready === 'true') {
          globalThis.brezlinReadyAt ??= performance.now();
        }
      }).observe(document, { subtree: true, attributeFilter: ['data-ready'] });
    });
    await page.goto(url);
    await page.waitForFunction(() => globalThis.brezlinReadyAt !== undefined);
    return await page.evaluate(() => globalThis.brezlinReadyAt);
  } finally {
    await browser.close();
  }
}

// A page of about 1 MB like a long list of contacts: text, mail links,
// addresses in text and in an attribute.
function megabytePage() {
  const parts = ['<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Contacts</title></head><body>\n'];
  let size = parts[0].length;
  for (let i = 0; size < 1024 * 1024; ++i) {
    const part = `<section><h2>Team ${i}</h2><p>Questions about the project go to ` +
        `<a href="mailto:team${i}@example.org" title="team${i}">team ${i}</a>, or write to ` +
        `person${i}.name@example.org; our office is open on weekdays and answers within a day.</p>` +
        `<ul><li>Phone: +48 12 345 ${String(i).padStart(4, '0')}</li><li>Room ${i}</li></ul></section>\n`;
    parts.push(part);
    size += part.length;
  }
  parts.push('</body></html>\n');
  return parts.join('');
}

const snippetSize = gzipped(['brezlin-snippet.js', 'app.js']);
line('snippet part: brezlin-snippet.js + app.js (gzip)', kb(snippetSize), '60 KB', snippetSize <= 60 * 1024);
line('  with index.html and style.css (gzip)', kb(snippetSize + gzipped(['index.html', 'style.css'])));
const pagesSize = gzipped(['brezlin-pages.js']);
line('page library: brezlin-pages.js (gzip)', kb(pagesSize), '700 KB', pagesSize <= 700 * 1024);

console.log(`load average ${loadavg().map((load) => load.toFixed(1)).join(' ')}`);
const headers = () => ({ 'Content-Security-Policy': kPolicy, 'Cache-Control': 'no-store' });
const server = await serve(web, headers);
const url = `${server.origin}/index.html`;
const emptyFolder = mkdtempSync(join(tmpdir(), 'brezlin-bench-'));
writeFileSync(join(emptyFolder, 'index.html'), '<!DOCTYPE html><title>empty</title><script src="empty.js" defer></script>');
writeFileSync(join(emptyFolder, 'empty.js'), '"use strict";\n');
const emptyServer = await serve(emptyFolder, headers);
try {
  const cold = [];
  const reference = [];
  for (let run = 0; run < kRuns; ++run) {
    reference.push(await coldLoad(`${emptyServer.origin}/index.html`));
    cold.push(await coldReady(url));
  }
  line(`ready after navigation, cold browser (median of ${kRuns})`, seconds(median(cold)), '0.5 s',
      median(cold) <= 500);
  line('  an empty page loaded the same way', ratio(median(cold), median(reference)));

  const browser = await launch();
  try {
    const view = await open(browser, url, { scripts: true });
    const { page } = view;
    page.setDefaultTimeout(120000);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    const address = 'l'.repeat(100000 - '@example.com'.length) + '@example.com';
    for (const style of ['strong', 'classic', 'csp']) {
      await page.selectOption('#style', style);
      const times = [];
      for (let run = 0; run < kRuns; ++run) {
        await page.fill('#address', run % 2 === 0 ? address : `x${address}`);
        await page.evaluate(() => { document.getElementById('snippet').value = ''; });
        times.push(await clickUntilShown(page, 'go'));
      }
      line(`100,000-character address shown, ${style} (median)`, seconds(median(times)), '0.5 s',
          median(times) <= 500);
      // The same text put into the same box without the module.
      const snippet = spawnSync(cli, ['snippet', '--style', style, address], { maxBuffer: 1 << 26 })
          .stdout.toString().slice(0, -1);
      const shown = [];
      for (let run = 0; run < kRuns; ++run) {
        shown.push(await page.evaluate((text) => new Promise((done) => {
          const box = document.getElementById('snippet');
          box.value = '';
          const start = performance.now();
          box.value = text;
          requestAnimationFrame(() => done(performance.now() - start));
        }), snippet));
      }
      line('  the same text shown without the module', ratio(median(times), median(shown)));
    }

    const big = megabytePage();
    await page.selectOption('#style', 'strong');
    await page.evaluate((text) => { document.getElementById('page').value = text; }, big);
    const times = [];
    for (let run = 0; run < kRuns; ++run) {
      await page.evaluate(() => { document.getElementById('protect-result').hidden = true; });
      times.push(await clickUntilShown(page, 'protect'));
    }
    line(`${(big.length / 1024 / 1024).toFixed(2)} MB page protected, first time (loads the library)`,
        seconds(times[0]), '2 s', times[0] <= 2000);
    const again = median(times.slice(1));
    line('  the same page again (median)', seconds(again), '2 s', again <= 2000);
    const native = [];
    for (let run = 0; run < kRuns; ++run) {
      const start = performance.now();
      spawnSync(cli, ['protect', '-'], { input: big, maxBuffer: 1 << 26 });
      native.push(performance.now() - start);
    }
    line('  brezlin-cli protect - on the same page', ratio(again, median(native)));
    if (view.problems.length > 0) console.log(view.problems.join('\n'));
    await view.close();
  } finally {
    await browser.close();
  }
} finally {
  await server.close();
  await emptyServer.close();
  rmSync(emptyFolder, { recursive: true });
}
