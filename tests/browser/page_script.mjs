// Our page script against what a site's own content and scripts do to it, in
// Chromium, protected in the strong style (inline) and in the csp style
// (brezlin.js and brezlin.css from 127.0.0.1, under a policy that allows only
// the site's own scripts and styles):
//  - forged and clobbering comments posted into a protected page: no dialog,
//    no href, action, src or base that the unprotected page with the same
//    comment did not have (but for mail links on HTML a and area elements,
//    which a comment may post anyway), and the owner's links still work;
//  - a page whose last, plain script re-renders every code block with
//    Debian's highlight.js before the document is interactive reads exactly
//    as the unprotected page, in both styles (protect includes brezlin.js as
//    a plain script); with brezlin.js deferred by hand, it runs after that
//    script and still never drops any of the page's text;
//  - Turbo's client-side navigation from page a to page b: b's link works.
// usage: node page_script.mjs BREZLIN_CLI FIXTURES
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { kStrictPolicy, launch, open, report, serve } from './harness.mjs';

const [cli, fixtures] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const kHighlighter = process.env.BREZLIN_HIGHLIGHT_JS ??
    '/usr/share/javascript/highlight.js/highlight.min.js';

// The scrambled form of each value, as the csp snippet of it carries it: the
// encoding is public, so a commenter can make these too.
function scrambled(values) {
  const lines = execFileSync(cli, ['snippet', '--json', '--style', 'csp'], {
    input: values.join('\n') + '\n',
  }).toString().trim().split('\n');
  return lines.map((line) => /data-brezlin="([^"]*)"/.exec(JSON.parse(line).snippet)[1]);
}
const [js, web, mail, address] = scrambled([
  'javascript:alert(document.domain)', 'https://evil.example/', 'mailto:evil@example.com',
  'evil@example.com',
]);

const kComments = [
  ['javascript: as a link target', `<a data-brezlin-href="${js}">click</a>`],
  ['javascript: as an address', `<a data-brezlin="${js}">click</a>`],
  ['a web link as a link target', `<a data-brezlin-href="${web}">click</a>`],
  ['a base that moves every relative link', `<base data-brezlin-href="${web}"><base data-brezlin="${web}">`],
  ['an SVG link', `<svg width="20" height="20"><a data-brezlin-href="${js}"><text y="10">x</text></a><a data-brezlin="${address}"><text y="20">y</text></a></svg>`],
  ['MathML', `<math><mi data-brezlin-href="${js}">x</mi><mi data-brezlin="${address}">y</mi></math>`],
  ['an image map area', `<map name="m"><area data-brezlin-href="${js}" shape="rect" coords="0,0,9,9"></map>`],
  ['a form, with fields that shadow its methods', `<form data-brezlin-href="${web}"><input name="getAttribute"><input name="removeAttribute"><input name="parentNode"><input name="nextSibling"><input name="firstChild"></form>`],
  ['a link that has a target already', `<a href="https://example.org/" data-brezlin-href="${mail}">x</a>`],
  ['a mail link, as a comment may post anyway', `<a data-brezlin="${address}">x</a> <a data-brezlin-href="${mail}">y</a>`],
  ['malformed data', `<a data-brezlin-href="!!">x</a><a data-brezlin="">y</a><a data-brezlin="abcde">z</a>`],
  ['images named like document methods', ['querySelectorAll', 'getElementsByTagName', 'readyState',
    'addEventListener', 'removeEventListener', 'currentScript', 'documentElement', 'body']
      .map((name) => `<img name="${name}" alt="">`).join('')],
  ['forms named like document methods', '<form name="querySelectorAll"></form><form name="readyState"></form>'],
  ['a decoy of its own', '<brezlin-decoy>kept <b>words</b></brezlin-decoy> and <brezlin-decoy>its own</brezlin-decoy>'],
];
kComments.push(['all of the above at once', kComments.map(([, html]) => html).join('\n')]);
// A strong snippet's own script, after the same images: its link must work.
const strongSnippet = execFileSync(cli, ['snippet', '--style', 'strong', 'snippet@example.com']).toString().trim();
kComments.push(['a strong snippet after images named like document methods',
  `${kComments.find(([name]) => name.startsWith('images named'))[1]}<span id="snippet">${strongSnippet}</span>`]);

// Every URL-bearing attribute in the body and every base element, with its
// element. Through the prototypes, since the comments shadow the document's
// methods.
function targets() {
  return Array.from(Document.prototype.querySelectorAll.call(document, 'body *, base'), (e) =>
    ['href', 'action', 'formaction', 'src', 'xlink:href'].filter((n) => e.hasAttribute(n)).map((n) =>
      `${e.namespaceURI === 'http://www.w3.org/1999/xhtml' ? '' : e.namespaceURI + ' '}${e.localName} ${n}=${e.getAttribute(n)}`))
      .flat();
}

async function readComments(browser, url) {
  const view = await open(browser, url, { scripts: true });
  const seen = await view.page.evaluate(`(${targets})()`);
  const rest = await view.page.evaluate(() => {
    const byId = (id) => Document.prototype.getElementById.call(document, id);
    return {
      base: document.baseURI.replace(location.origin, ''),
      before: byId('before').textContent,
      after: byId('after').textContent,
      owners: ['owner-before', 'owner-after'].map((id) => byId(id)?.getAttribute('href')),
      decoys: Document.prototype.querySelectorAll.call(document, '#before brezlin-decoy, #after brezlin-decoy').length,
      snippet: byId('snippet') && [byId('snippet').querySelector('a')?.getAttribute('href'), byId('snippet').textContent],
    };
  });
  await view.close();
  return { targets: seen, ...rest, problems: view.problems };
}

function checkComment(is, was) {
  const problems = [...is.problems.filter((p) => !p.startsWith('console: policy'))];
  const added = is.targets.filter((t) => !was.targets.includes(t));
  problems.push(...added.filter((t) => !/^(a|area) href=mailto:/.test(t)).map((t) => `new ${t}`));
  if (is.base !== was.base) problems.push(`base ${is.base}`);
  for (const key of ['before', 'after']) {
    if (is[key] !== was[key]) problems.push(`${key} reads ${JSON.stringify(is[key])}`);
  }
  if (is.owners.some((href) => href !== 'mailto:owner@example.com')) problems.push(`owner links ${is.owners}`);
  if (is.decoys) problems.push(`${is.decoys} decoys left`);
  if (is.snippet && (is.snippet[0] !== 'mailto:snippet@example.com' || is.snippet[1] !== 'snippet@example.com')) {
    problems.push(`snippet ${is.snippet}`);
  }
  return problems;
}

// Reads the whole body: hljs's markup and the page's text.
async function readBody(browser, url) {
  const view = await open(browser, url, { scripts: true });
  const seen = await view.page.evaluate(() => ({
    html: document.body.innerHTML,
    text: document.body.textContent,
    tokens: document.querySelectorAll('code .hljs-string').length,
  }));
  await view.close();
  return { ...seen, problems: view.problems };
}

// Whether every character of `inner`, in order, is in `outer`.
function isSubsequence(inner, outer) {
  let at = 0;
  for (const c of outer) if (at < inner.length && c === inner[at]) at++;
  return at === inner.length;
}

async function turboToB(browser, origin) {
  const view = await open(browser, `${origin}/turbo-a.html`, { scripts: true });
  const { page } = view;
  const aLink = await page.evaluate(() => document.querySelector('a[href^="mailto:"]')?.getAttribute('href'));
  await page.evaluate(() => { window.brezlinTestStayed = true; });
  await page.click('#next');
  // Our script restores the new body once Turbo has inserted it: wait for
  // that, or for a minute, after which the checks below say what is missing.
  await page.waitForFunction(() => document.getElementById('b') !== null &&
      document.getElementById('owner')?.hasAttribute('href') &&
      document.querySelector('brezlin-decoy') === null, null, { polling: 50, timeout: 60000 })
      .catch(() => {});
  const seen = await page.evaluate(() => ({
    stayed: window.brezlinTestStayed === true,
    href: document.getElementById('owner').getAttribute('href'),
    text: document.getElementById('b').textContent,
    decoys: document.querySelectorAll('brezlin-decoy').length,
  }));
  await view.close();
  // Turbo's progress bar is an inline style, which the strict policy blocks.
  const problems = view.problems.filter((p) => !p.includes('Content Security Policy') &&
    !p.startsWith('console: policy'));
  if (aLink !== 'mailto:a@example.com') problems.push(`a's link ${aLink}`);
  if (!seen.stayed) problems.push('not a client-side navigation');
  if (seen.href !== 'mailto:owner@example.com') problems.push(`b's link ${seen.href}`);
  if (seen.text !== 'Page b: write to owner@example.com, or to team@example.org.') {
    problems.push(`b reads ${JSON.stringify(seen.text)}`);
  }
  if (seen.decoys) problems.push(`${seen.decoys} decoys left`);
  return problems;
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-page-script-'));
const results = [];
const browser = await launch();
const servers = [];
try {
  const site = (name) => join(folder, name);
  cpSync(fixtures, site('before'), { recursive: true });
  mkdirSync(site('before/vendor'));
  cpSync(kHighlighter, site('before/vendor/highlight.min.js'));
  cpSync(join(here, 'node_modules/@hotwired/turbo/dist/turbo.es2017-umd.js'), site('before/vendor/turbo.js'));
  for (const style of ['strong', 'csp']) {
    cpSync(site('before'), site(style), { recursive: true });
    execFileSync(cli, ['protect', '--style', style, site(style)], { stdio: ['ignore', 'ignore', 'ignore'] });
  }
  // The csp page with brezlin.js deferred, as a site may include it by hand.
  cpSync(site('csp'), site('csp-deferred'), { recursive: true });
  const highlight = join(site('csp-deferred'), 'highlight.html');
  const page = readFileSync(highlight, 'utf8');
  if (!page.includes('brezlin.js"></script>')) throw new Error('protect wrote no plain script');
  writeFileSync(highlight, page.replace('brezlin.js"></script>', 'brezlin.js" defer></script>'));
  // The comments, posted into each page after protect.
  // Also all of them at once just before the first change, where protect
  // put its style and script: ahead of them in the document.
  const kAll = kComments.findIndex(([name]) => name === 'all of the above at once');
  const kComment = '<div class="comment">COMMENT</div>\n';
  for (const name of ['before', 'strong', 'csp']) {
    const template = readFileSync(join(site(name), 'comments.html'), 'utf8');
    kComments.forEach(([, html], i) => writeFileSync(join(site(name), `comments-${i}.html`),
      template.replace('COMMENT', html)));
    const first = template.replace(kComment, '').replace('<p id="before">', `${kComment}<p id="before">`);
    if (!(first.indexOf(kComment) >= 0 && first.indexOf(kComment) < first.indexOf('<p id="before">'))) {
      throw new Error(`no comment to move in ${name}/comments.html`);
    }
    writeFileSync(join(site(name), 'comments-first.html'), first.replace('COMMENT', kComments[kAll][1]));
  }
  const strict = () => ({ 'Content-Security-Policy': kStrictPolicy });
  const serveSite = async (name, headers) => {
    const server = await serve(site(name), headers);
    servers.push(server);
    return server.origin;
  };
  const origins = {
    before: await serveSite('before'),
    strictBefore: await serveSite('before', strict),
    strong: await serveSite('strong'),
    csp: await serveSite('csp', strict),
    cspDeferred: await serveSite('csp-deferred', strict),
  };

  for (const style of ['strong', 'csp']) {
    const reference = style === 'csp' ? origins.strictBefore : origins.before;
    for (const [i, [name]] of kComments.entries()) {
      if (style === 'csp' && name.startsWith('a strong snippet')) continue;  // inline: not under the policy
      const was = await readComments(browser, `${reference}/comments-${i}.html`);
      const is = await readComments(browser, `${origins[style]}/comments-${i}.html`);
      results.push({ name: `${style}: a comment with ${name}`, problems: checkComment(is, was) });
    }
    const was = await readComments(browser, `${reference}/comments-first.html`);
    const is = await readComments(browser, `${origins[style]}/comments-first.html`);
    results.push({ name: `${style}: all of them, posted just before the first change`,
      problems: checkComment(is, was) });
  }

  for (const [style, origin, reference] of [['strong', origins.strong, origins.before],
    ['csp', origins.csp, origins.strictBefore]]) {
    const was = await readBody(browser, `${reference}/highlight.html`);
    const is = await readBody(browser, `${origin}/highlight.html`);
    const problems = [...is.problems];
    if (was.tokens === 0) problems.push('highlight.js did not run');
    if (is.html !== was.html) problems.push(`body ${JSON.stringify(is.html)}\n     was ${JSON.stringify(was.html)}`);
    results.push({ name: `highlight.js, ${style}: the page reads as the original`, problems });
  }
  {
    const was = await readBody(browser, `${origins.strictBefore}/highlight.html`);
    const is = await readBody(browser, `${origins.cspDeferred}/highlight.html`);
    const problems = [...is.problems];
    if (!isSubsequence(was.text, is.text)) problems.push(`text lost: ${JSON.stringify(is.text)}`);
    results.push({ name: 'highlight.js, csp, brezlin.js deferred: none of the page\'s text is lost', problems });
  }

  for (const [style, origin] of [['strong', origins.strong], ['csp', origins.csp]]) {
    results.push({ name: `Turbo, ${style}: from a to b, b's link works`, problems: await turboToB(browser, origin) });
  }
} finally {
  for (const server of servers) await server.close();
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
