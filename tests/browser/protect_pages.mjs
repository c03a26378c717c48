// The fixture site before and after brezlin-cli protect reads the same in
// Chromium: scripts on, the same links (target, text, class, title) and the
// same visible text; scripts off, the same visible text. The csp style runs
// under a policy that allows only the site's own scripts and styles, and
// protect adds no violation to those the page had before.
// usage: node protect_pages.mjs BREZLIN_CLI FIXTURE_SITE
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { kStrictPolicy, launch, open, report, serve } from './harness.mjs';

const [cli, site] = process.argv.slice(2);

function pages(folder) {
  return readdirSync(folder, { recursive: true })
      .filter((name) => /\.html?$/i.test(name))
      .sort();
}

async function read(browser, url, scripts) {
  const view = await open(browser, url, { scripts });
  const seen = await view.page.evaluate(() => ({
    text: document.body?.innerText ?? '',
    links: Array.from(document.querySelectorAll('a, area'), (a) => ({
      target: a.href.replace(location.origin, ''), text: a.innerText, class: a.className,
      title: a.title,
    })),
  }));
  const violations = view.problems.filter((p) => p.includes('policy violation')).length;
  const errors = view.problems.filter((p) => p.startsWith('page error'));
  await view.close();
  return { ...seen, violations, errors };
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-protect-'));
const results = [];
const browser = await launch();
try {
  const before = join(folder, 'before');
  cpSync(site, before, { recursive: true });
  const servers = { before: await serve(before) };
  const strictBefore = await serve(before, () => ({ 'Content-Security-Policy': kStrictPolicy }));
  for (const style of ['strong', 'csp']) {
    const after = join(folder, style);
    cpSync(site, after, { recursive: true });
    execFileSync(cli, ['protect', '--style', style, after], { stdio: ['ignore', 'inherit', 'ignore'] });
    servers[style] = await serve(after, () =>
      style === 'csp' ? { 'Content-Security-Policy': kStrictPolicy } : {});
  }
  for (const page of pages(site)) {
    for (const style of ['strong', 'csp']) {
      const reference = style === 'csp' ? strictBefore : servers.before;
      for (const scripts of [true, false]) {
        const was = await read(browser, `${reference.origin}/${page}`, scripts);
        const is = await read(browser, `${servers[style].origin}/${page}`, scripts);
        const problems = [];
        if (is.text !== was.text) {
          problems.push(`text ${JSON.stringify(is.text)}\n     was ${JSON.stringify(was.text)}`);
        }
        if (scripts && JSON.stringify(is.links) !== JSON.stringify(was.links)) {
          problems.push(`links ${JSON.stringify(is.links)}\n     were ${JSON.stringify(was.links)}`);
        }
        if (is.violations > was.violations) problems.push(`${is.violations - was.violations} new policy violations`);
        if (is.errors.length > was.errors.length) problems.push(...is.errors);
        results.push({ name: `${page}, ${style}, scripts ${scripts ? 'on' : 'off'}: reads as before`, problems });
      }
    }
  }
  await strictBefore.close();
  for (const server of Object.values(servers)) await server.close();
} finally {
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
