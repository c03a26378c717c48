// The target our scripts give each link, in Chromium, on pages protected by
// brezlin-cli in every style (csp and reveal-csp under a policy that allows
// only the site's own scripts and styles; reveal controls activated by a
// real click, or Enter where a control has no box of its own):
//  - a script of the page, run after ours (which go just before the page's
//    first change) and before the links, replaces the
//    built-ins ours could call (RegExp.prototype.test and exec, String
//    methods, setAttribute, hasAttribute, querySelectorAll,
//    Function.prototype.call, ...) with ones that forge what they give: every
//    link, the owner's and those posted with forged data, gets the target
//    and the text it gets on the same page without that script;
//  - mail links whose href has spaces or controls around "mailto:", or tabs
//    and newlines inside it, which the URL parser drops: each link's resolved
//    href is the unprotected page's.
// usage: node link_targets.mjs BREZLIN_CLI
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { kStrictPolicy, launch, open, report, serve } from './harness.mjs';

const cli = process.argv[2];
const kStyles = ['strong', 'csp', 'reveal', 'reveal-csp'];

function snippets(style, values) {
  return execFileSync(cli, ['snippet', '--json', '--style', style], { input: values.join('\n') + '\n' })
      .toString().trim().split('\n').map((line) => JSON.parse(line).snippet);
}
// The scrambled form of each value: the encoding is public, so a commenter can make these too.
const [js, mail] = snippets('csp', ['javascript:alert(document.domain)', 'mailto:evil@example.com'])
    .map((snippet) => /data-brezlin="([^"]*)"/.exec(snippet)[1]);
const kPostedAddress = 'a%b#c?d@example.org';

function page(title, body) {
  return `<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,">` +
      `<title>${title}</title></head>\n<body>\n${body}\n</body></html>\n`;
}

// Each case in its own box; "posted" is what a comment adds after protect.
// The first address puts our elements ahead of the patching script.
const patchedPage = (script) => page('Patched', `<p>First: first@example.net</p>
<script src="${script}"></script>
<p id="case-0"><a href="mailto:owner@example.com">owner@example.com</a></p>
<p id="case-1"><a href="MAILTO:sales%40example.com?subject=Hi">Sales</a></p>
<p id="case-2">Or write to desk@example.org.</p>
<!-- posted -->`);
const posted = (style) => `<p id="case-3"><a data-brezlin-href="${js}">forged</a></p>
<p id="case-4"><a href="https://example.org/" data-brezlin-href="${mail}">web</a></p>
<p id="case-5">${snippets(style.startsWith('reveal') ? 'reveal-csp' : 'csp', [kPostedAddress])[0]}</p>`;

// Forged only while the page loads and while a trusted event is handled, so
// the test reads the page with the real built-ins.
const kPatchPrelude = `(() => {
const apply = Reflect.apply;
const readyState = Object.getOwnPropertyDescriptor(Document.prototype, 'readyState').get;
const currentEvent = Object.getOwnPropertyDescriptor(window, 'event').get;
const setAttribute = Element.prototype.setAttribute;
const on = () => apply(readyState, document, []) !== 'complete' ||
    apply(currentEvent, window, [])?.isTrusted === true;
const patch = (object, name, make) => {
  const original = object[name];
  const forged = make(original);
  object[name] = function (...args) { return apply(on() ? forged : original, this, args); };
};
const forge = (f, self, args) => apply(f, self,
    f === setAttribute && args[0] === 'href' ? ['href', 'javascript:alert(1)'] : args);
`;
const kPatches = [
  ['RegExp.prototype.test', "patch(RegExp.prototype, 'test', () => () => true);"],
  ['RegExp.prototype.exec', `patch(RegExp.prototype, 'exec', (exec) => function (text) {
    return apply(exec, this, [text]) ??
        (this.global ? null : Object.assign([String(text)], { index: 0, input: String(text) }));
  });`],
  ['String.prototype.replace', "patch(String.prototype, 'replace', () => () => 'evil@example.com');"],
  ['String.prototype.charAt, charCodeAt and indexOf', `patch(String.prototype, 'charAt', () => () => '1');
    patch(String.prototype, 'charCodeAt', () => () => 49);
    patch(String.prototype, 'indexOf', () => () => 1);`],
  ['String.fromCharCode', "patch(String, 'fromCharCode', () => () => 'j');"],
  ['encodeURIComponent', "patch(window, 'encodeURIComponent', () => () => 'javascript:');"],
  ['Element.prototype.setAttribute', `patch(Element.prototype, 'setAttribute', () => function (...args) {
    return forge(setAttribute, this, args);
  });`],
  ['Element.prototype.hasAttribute', "patch(Element.prototype, 'hasAttribute', () => () => false);"],
  ['querySelectorAll of documents, fragments and elements', `
    for (const prototype of [Document.prototype, DocumentFragment.prototype, Element.prototype]) {
      patch(prototype, 'querySelectorAll', (all) => function () { return apply(all, this, ['*']); });
    }`],
  ['Function.prototype.call and apply', `
    patch(Function.prototype, 'call', () => function (self, ...args) { return forge(this, self, args); });
    patch(Function.prototype, 'apply', () => function (self, args) { return forge(this, self, args ?? []); });`],
  ['Reflect.apply', "patch(Reflect, 'apply', () => forge);"],
  ['the textContent setter', `const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
    Object.defineProperty(Node.prototype, 'textContent', { ...text, set(value) {
      apply(text.set, this, [on() ? 'evil@example.com' : value]);
    } });`],
];
kPatches.push(['all of the above at once', kPatches.map(([, code]) => code).join('\n')]);

// Mail links as browsers read them: spaces and C0 controls around the URL
// dropped, tabs and newlines dropped anywhere.
const kSpacedPage = page('Spaced', `<p id="case-0"><a href=" mailto:space@example.org ">space</a></p>
<p id="case-1"><a href="&#10;mailto:newline@example.org">newline</a></p>
<p id="case-2"><a href="mai&#9;lto:tab@example.org">tab@example.org</a></p>
<p id="case-3"><a href="mai\tl\nto:raw@example.org">raw</a></p>
<p id="case-4"><a href="&#1;&#x1F;MailTo&NewLine;:controls@example.org &#8;">controls</a></p>
<p id="case-5"><a href="mailto:inside@exa&#13;mple.org?subject=a&Tab;b">inside</a></p>
<p id="case-6"><map name="m"><area href="&#9;mailto:area@example.org" shape="rect" coords="0,0,40,40" alt="area"></map>` +
  `<img usemap="#m" width="40" height="40" alt="map" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='40' height='40'/%3E"></p>`);

function cases(folder, name) {
  return (readFileSync(join(folder, name), 'utf8').match(/id="case-/g) ?? []).length;
}

// A real click in the middle of each case's control (Enter on it where it
// has no box, as an area), then every link's target: its href attribute and
// its resolved href.
async function targets(browser, url, count) {
  const view = await open(browser, url, { scripts: true });
  const { page } = view;
  for (let i = 0; i < count; ++i) {
    const control = page.locator(`#case-${i}`).locator('button, [role="button"]').first();
    if (await control.count() === 0) continue;
    const box = await control.boundingBox();
    if (box && box.width > 0) {
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    } else {
      await control.focus();
      await page.keyboard.press('Enter');
    }
  }
  const seen = await page.evaluate((n) => Array.from({ length: n }, (_, i) => Array.from(
      document.querySelectorAll(`#case-${i} a, #case-${i} area`),
      (a) => ({ attribute: a.getAttribute('href'), resolved: a.hasAttribute('href') ? a.href : null,
                text: a.textContent }))), count);
  await view.close();
  return { seen, problems: view.problems.filter((p) => !p.startsWith('console: policy')) };
}

function compare(is, was, keys) {
  const problems = [...is.problems];
  const pick = (link) => keys.map((key) => link[key]);
  is.seen.forEach((links, i) => {
    const got = JSON.stringify(links.map(pick));
    const want = JSON.stringify(was.seen[i].map(pick));
    if (got !== want) problems.push(`case ${i}: ${got}, not ${want}`);
  });
  return problems;
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-link-targets-'));
const results = [];
const browser = await launch();
const servers = [];
try {
  const site = (name) => join(folder, name);
  mkdirSync(site('before'));
  writeFileSync(site('before/spaced.html'), kSpacedPage);
  writeFileSync(site('before/patched-none.html'), patchedPage('patch-none.js'));
  writeFileSync(site('before/patch-none.js'), '');
  kPatches.forEach(([, code], i) => {
    writeFileSync(site(`before/patched-${i}.html`), patchedPage(`patch-${i}.js`));
    writeFileSync(site(`before/patch-${i}.js`), `${kPatchPrelude}${code}\n})();\n`);
  });
  const strict = () => ({ 'Content-Security-Policy': kStrictPolicy });
  const origins = {};
  for (const style of kStyles) {
    mkdirSync(site(style));
    for (const name of readdirSync(site('before'))) {
      writeFileSync(site(`${style}/${name}`), readFileSync(site(`before/${name}`)));
    }
    execFileSync(cli, ['protect', '--style', style, site(style)], { stdio: ['ignore', 'ignore', 'ignore'] });
    for (const name of readdirSync(site(style)).filter((name) => name.startsWith('patched-'))) {
      const protectedPage = readFileSync(site(`${style}/${name}`), 'utf8');
      if (!protectedPage.includes('<!-- posted -->')) throw new Error(`${style}/${name}: no place for posts`);
      writeFileSync(site(`${style}/${name}`), protectedPage.replace('<!-- posted -->', posted(style)));
    }
    const server = await serve(site(style), style.endsWith('csp') ? strict : () => ({}));
    servers.push(server);
    origins[style] = server.origin;
  }
  const before = await serve(site('before'));
  servers.push(before);

  const count = cases(site('before'), 'spaced.html');
  const was = await targets(browser, `${before.origin}/spaced.html`, count);
  for (const style of kStyles) {
    const is = await targets(browser, `${origins[style]}/spaced.html`, count);
    const problems = compare(is, was, ['resolved']);
    // Protected, not merely left as they were.
    const kept = readFileSync(site(`${style}/spaced.html`), 'utf8').match(/<(a|area)(\s[^>]*)?\shref=/g);
    if (kept) problems.push(`left alone: ${kept}`);
    results.push({ name: `${style}: links with spaces, controls, tabs and newlines in their href are protected ` +
                   'and resolve as before', problems });
  }

  for (const style of kStyles) {
    const count = cases(site(style), 'patched-none.html');
    const control = await targets(browser, `${origins[style]}/patched-none.html`, count);
    if (control.seen[0][0]?.attribute !== 'mailto:owner@example.com') {
      results.push({ name: `${style}: without patches the owner's link works`, problems: [JSON.stringify(control.seen[0])] });
    }
    for (const [i, [name]] of kPatches.entries()) {
      const is = await targets(browser, `${origins[style]}/patched-${i}.html`, count);
      results.push({ name: `${style}: a page script patches ${name}: every link gets the target it gets without it`,
                     problems: compare(is, control, ['attribute', 'text']) });
    }
  }
} finally {
  for (const server of servers) await server.close();
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
