// Every page of the fixture site, protected in either style, is the original
// page again once our script has run: in Chromium, at DOMContentLoaded (after
// the page's own deferred scripts, before its DOMContentLoaded handlers) and
// after load, the body has the same text (textContent and innerText), the same
// elements with the same attributes in the same order, and every link the same href. With
// scripts off, the visible text is the same. One page has its code block
// re-rendered by Prism, a client-side highlighter, from its text. The csp
// style runs under a policy that allows only the site's own scripts and
// styles, and protect adds no violation to those the page had before. What
// a page's own scripts record of its text (window.brezlinEarly, by scripts
// that stand above its encoding declaration) is the same too.
// With --all-protected, check also reads no address in the protected site:
// protect left nothing alone.
// usage: node protect_pages.mjs BREZLIN_CLI FIXTURE_SITE [--all-protected]
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { kStrictPolicy, launch, open, report, serve } from './harness.mjs';

const [cli, site, all] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));

function pages(folder) {
  return readdirSync(folder, { recursive: true })
      .filter((name) => /\.html?$/i.test(name))
      .sort();
}

// A copy of the site with the scripts its pages load from elsewhere.
function copySite(to) {
  cpSync(site, to, { recursive: true });
  mkdirSync(join(to, 'vendor'));
  cpSync(join(here, 'node_modules/prismjs/prism.js'), join(to, 'vendor/prism.js'));
}

// What the body is, recorded before the page's DOMContentLoaded handlers run.
function recordAtReady() {
  document.addEventListener('DOMContentLoaded', () => {
    window.brezlinTestAtReady = document.body?.textContent ?? null;
  });
}

async function read(browser, url, scripts) {
  const view = await open(browser, url, { scripts, init: recordAtReady });
  const seen = await view.page.evaluate(() => {
    const body = document.body;
    return {
      atReady: window.brezlinTestAtReady ?? null,
      textContent: body?.textContent ?? '',
      innerText: body?.innerText ?? '',
      elements: body ? Array.from(body.querySelectorAll('*'), (e) => [e.localName,
        ...Array.from(e.attributes, (a) => `${a.name}=${a.value}`)]) : [],
      links: Array.from(document.querySelectorAll('a, area'), (a) => a.href.replace(location.origin, '')),
      // What a script of the page above its encoding declaration, and one
      // it loads, recorded of the page (tests/fixtures/head).
      early: Object.entries(window.brezlinEarly ?? {}).sort(),
    };
  });
  const violations = view.problems.filter((p) => p.includes('policy violation')).length;
  const errors = view.problems.filter((p) => p.startsWith('page error'));
  await view.close();
  return { ...seen, violations, errors };
}

// The attributes that differ between two reads of one page, by element:
// some pages set one anew on every load (a menu library's random ids).
function varyingAttributes(one, other) {
  const varying = new Map();
  one.elements.forEach((element, i) => {
    const names = element.slice(1).filter((attribute) => !other.elements[i]?.includes(attribute))
        .map((attribute) => attribute.slice(0, attribute.indexOf('=')));
    if (names.length > 0) varying.set(i, new Set(names));
  });
  return varying;
}

function withoutVarying(seen, varying) {
  const elements = seen.elements.map((element, i) => element.filter((attribute, k) =>
    k === 0 || !varying.get(i)?.has(attribute.slice(0, attribute.indexOf('=')))));
  return { ...seen, elements };
}

function differences(is, was, keys) {
  const problems = [];
  for (const key of keys) {
    if (JSON.stringify(is[key]) === JSON.stringify(was[key])) continue;
    if (Array.isArray(is[key])) {
      const at = is[key].findIndex((item, i) => item !== was[key][i]);
      problems.push(`${key} differ at ${at}: ${JSON.stringify(is[key][at])}\n     was ${JSON.stringify(was[key][at])}`);
    } else {
      problems.push(`${key} ${JSON.stringify(is[key])}\n     was ${JSON.stringify(was[key])}`);
    }
  }
  return problems;
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-protect-'));
const results = [];
const browser = await launch();
try {
  const before = join(folder, 'before');
  copySite(before);
  const servers = { before: await serve(before) };
  const strictBefore = await serve(before, () => ({ 'Content-Security-Policy': kStrictPolicy }));
  for (const style of ['strong', 'csp']) {
    const after = join(folder, style);
    copySite(after);
    execFileSync(cli, ['protect', '--style', style, after], { stdio: ['ignore', 'inherit', 'ignore'] });
    if (all === '--all-protected') {
      const problems = [];
      try {
        execFileSync(cli, ['check', after], { stdio: ['ignore', 'pipe', 'ignore'] });
      } catch (error) {
        problems.push(`check reads: ${error.stdout}`);
      }
      results.push({ name: `${style}: protect left no address alone`, problems });
    }
    servers[style] = await serve(after, () =>
      style === 'csp' ? { 'Content-Security-Policy': kStrictPolicy } : {});
  }
  for (const page of pages(site)) {
    for (const style of ['strong', 'csp']) {
      const reference = style === 'csp' ? strictBefore : servers.before;
      for (const scripts of [true, false]) {
        let was = await read(browser, `${reference.origin}/${page}`, scripts);
        let is = await read(browser, `${servers[style].origin}/${page}`, scripts);
        const keys = scripts ? ['atReady', 'textContent', 'innerText', 'elements', 'links', 'early'] : ['innerText'];
        let problems = differences(is, was, keys);
        if (problems.length > 0 && scripts) {
          // Only what stays the same from one load of the original to the next is protect's to keep.
          const varying = varyingAttributes(was, await read(browser, `${reference.origin}/${page}`, scripts));
          if (varying.size > 0) {
            was = withoutVarying(was, varying);
            is = withoutVarying(is, varying);
            problems = differences(is, was, keys);
          }
        }
        if (is.violations > was.violations) problems.push(`${is.violations - was.violations} new policy violations`);
        if (is.errors.length > was.errors.length) problems.push(...is.errors);
        results.push({ name: `${page}, ${style}, scripts ${scripts ? 'on' : 'off'}: reads as before`, problems });
      }
    }
  }
  // The highlighter did run on the fixture: its tokens are there.
  if (pages(site).includes('highlight.html')) {
    const view = await open(browser, `${servers.strong.origin}/highlight.html`, { scripts: true });
    const tokens = await view.page.evaluate(() => document.querySelectorAll('code .token').length);
    await view.close();
    results.push({ name: 'highlight.html: Prism re-rendered the code block', problems: tokens > 0 ? [] : ['no tokens'] });
  }
  await strictBefore.close();
  for (const server of Object.values(servers)) await server.close();
} finally {
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
