// What the site tests share: a built site against `brezlin-cli protect` of
// the same site built without the package, `brezlin-cli check` on it, and
// both read in Chromium once scripts ran.
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function files(folder) {
  return readdirSync(folder, { recursive: true }).sort()
      .filter((name) => statSync(join(folder, name)).isFile());
}

export function scratch(name) {
  return mkdtempSync(join(tmpdir(), `brezlin-${name}-`));
}

// The problems of `built` (the package's build) against `plain` (the build
// without it) protected by brezlin-cli with `args`: every file the same bytes.
export function compareWithCli(cli, plain, built, args = []) {
  const problems = [];
  const expected = scratch('expected');
  cpSync(plain, expected, { recursive: true });
  const run = spawnSync(cli, ['protect', ...args, expected]);
  if (run.status !== 0) problems.push(`brezlin-cli protect: status ${run.status}: ${run.stderr}`);
  const want = files(expected);
  const got = files(built);
  if (want.join('\n') !== got.join('\n')) problems.push(`other files: ${got.join(' ')} against ${want.join(' ')}`);
  for (const name of want.filter((n) => got.includes(n))) {
    if (!readFileSync(join(expected, name)).equals(readFileSync(join(built, name)))) {
      problems.push(`${name} differs from brezlin-cli protect's`);
    }
  }
  return problems;
}

export function sameBuilds(first, second) {
  const problems = [];
  const a = files(first);
  if (a.join('\n') !== files(second).join('\n')) problems.push('a second build wrote other files');
  for (const name of a) {
    if (!readFileSync(join(first, name)).equals(readFileSync(join(second, name)))) problems.push(`${name} differs in a second build`);
  }
  return problems;
}

export function checkClean(cli, folder) {
  const run = spawnSync(cli, ['check', folder]);
  return run.status === 0 ? [] : [`brezlin-cli check: status ${run.status}: ${run.stdout}${run.stderr}`];
}

// Each page of `plain` and of `built`, served, reads the same in Chromium
// with scripts on: the body's text, rendered text and links; `headers` for
// the protected site (a Content-Security-Policy, say).
export async function readsAsPlain(plain, built, headers = {}) {
  const { launch, open, serve } = await import('../browser/harness.mjs');
  const problems = [];
  const browser = await launch();
  const servers = [await serve(plain), await serve(built, () => headers)];
  try {
    for (const name of files(plain).filter((n) => /\.html$/.test(n))) {
      const url = `/${name}`;
      const seen = [];
      for (const server of servers) {
        const view = await open(browser, server.origin + url, { scripts: true });
        seen.push(await view.page.evaluate(() => ({
          // The text a reader gets: a fragment brings its <style> and
          // <script> into the body, whose text no one reads.
          text: (() => {
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            let text = '';
            for (let node; (node = walker.nextNode());) {
              if (!node.parentElement.closest('script, style')) text += node.data;
            }
            return text.replace(/\s+/g, ' ');
          })(),
          shown: document.body.innerText,
          links: Array.from(document.querySelectorAll('a'), (a) => a.href.replace(location.origin, '')),
        })));
        // The browser asks for /favicon.ico, which neither build has; a file
        // of ours missing shows in the text compared below.
        const bad = view.problems.filter((p) => !p.includes('status of 404'));
        if (bad.length > 0) problems.push(`${name}: ${bad.join('; ')}`);
        await view.close();
      }
      for (const key of ['text', 'shown', 'links']) {
        if (JSON.stringify(seen[0][key]) !== JSON.stringify(seen[1][key])) {
          problems.push(`${name}: ${key} ${JSON.stringify(seen[1][key]).slice(0, 300)} against ${JSON.stringify(seen[0][key]).slice(0, 300)}`);
        }
      }
    }
  } finally {
    await browser.close();
    for (const server of servers) await server.close();
  }
  return problems;
}
