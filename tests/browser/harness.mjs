// What the browser tests share: Debian's Chromium driven over the DevTools
// protocol, and pages served from 127.0.0.1 with the headers a test asks for.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { chromium } from 'playwright-core';

// Pages carry no charset, so Chromium decodes each as its byte order mark or
// meta says, as it would from a server that names none.
const kTypes = {
  '.html': 'text/html',
  '.htm': 'text/html',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

function typeOf(path) {
  return kTypes[extname(path)] ?? 'application/octet-stream';
}

// The Content-Security-Policy of a site that allows only its own scripts and styles.
export const kStrictPolicy = "script-src 'self'; style-src 'self'";

// Serves the files under `root`; `headersFor(path)` adds headers per request.
// Resolves to { origin, close() }.
export async function serve(root, headersFor = () => ({})) {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    if (path.includes('..')) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(join(root, path));
      response.writeHead(200, {
        'Content-Type': typeOf(path),
        ...headersFor(path),
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.BREZLIN_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Opens `url` with scripts on or off and records every policy violation,
// page error and dialog, so a test can require there were none. `init`, if given, runs
// in the page before any of its own scripts. Other options go to the
// browser context (viewport, locale, permissions, ...).
export async function open(browser, url, { scripts, init, ...contextOptions }) {
  const context = await browser.newContext({ javaScriptEnabled: scripts, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    // Chromium's message for a resource that failed to load does not name
    // it; its location does (the favicon a test may let pass, or our script).
    const text = message.text();
    const what = text.startsWith('Failed to load resource') ? ` (${message.location().url})` : '';
    problems.push(`console: ${text}${what}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (init) await page.addInitScript(init);
  await page.goto(url, { waitUntil: 'load' });
  // The reveal style gives its controls once the page is idle after load:
  // an idle callback asked for now comes after its own.
  if (scripts) {
    await page.evaluate(() => new Promise((resolve) => {
      requestIdleCallback(() => resolve(), { timeout: 2000 });
    })).catch(() => {});
  }
  return { page, problems, close: () => context.close() };
}

export { report } from '../report.mjs';
