// The reveal style in Chromium, inline and under a policy that allows only
// the site's own scripts and styles: snippets and a page protected with it.
// After load, nothing the page holds spells an address (innerText,
// textContent, the markup, attribute values, the accessibility tree); a
// script's click() or dispatched events on the controls change nothing; a
// real mouse click turns a control into the exact mail link and focuses it,
// and a click on that link is left to the browser; Tab then Enter or Space
// does the same by keyboard; content added after load gets its control too.
// With scripts off, the text reads as the address.
// usage: node reveal.mjs BREZLIN_CLI
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { kStrictPolicy, launch, open, report, serve } from './harness.mjs';

const cli = process.argv[2];

const kAddresses = [
  'jan.kowalski@example.com',
  'łukasz.żółw@przykład.pl',
  '😀@example.com',
  "o'brien@example.com",
  'x"onmouseover="alert(1)@example.com',
  '</script><b>x</b>@example.com',
  'a&b&amp;c&#64;@example.com',
  'user+tag%40x?subject=hi#frag@example.com',
  'very.long.name'.repeat(21).slice(0, 288) + '@example.com',
];
const kLabel = 'Napisz <do> "nas" & co';
const kEnglish = 'Show e-mail address';
const kPolish = 'Pokaż adres e-mail';

const escapeHtml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;')
    .replace(/>/g, '&gt;').replace(/"/g, '&quot;');
// As the other styles write it: the characters that would end the address part
// (RFC 6068) percent-encoded, the rest as it is.
const mailto = (address) => `mailto:${address.replace(/[%#?]/g, encodeURIComponent)}`;

function snippets(style, label) {
  const lines = execFileSync(cli, ['snippet', '--json', '--style', style,
    ...(label ? ['--label', label] : [])], { input: kAddresses.join('\n') + '\n' })
      .toString().trim().split('\n');
  return lines.map((line) => JSON.parse(line).snippet);
}

// One case per address, each in its own box, with what a click must give.
// Every third box is Polish, the last ones carry a label of their own.
function snippetPage(style) {
  const plain = snippets(style);
  const labelled = snippets(style, kLabel);
  const cases = [];
  const boxes = kAddresses.map((address, i) => {
    const lang = i % 3 === 1 ? ' lang="pl-PL"' : '';
    const own = i >= kAddresses.length - 2;
    cases.push({ label: own ? kLabel : (lang ? kPolish : kEnglish), href: mailto(address),
                 text: address, address });
    return `<div id="case-${i}"${lang}>Write to ${own ? labelled[i] : plain[i]}<span>, thanks.</span></div>`;
  });
  return { cases, body: boxes.join('\n') };
}

// A page as a site's build writes it, protected by `protect -`.
const kSite = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>Contact</title></head>
<body>
<div id="case-0"><p>Write to anna.nowak@example.org today.</p></div>
<div id="case-1"><p><a href="mailto:biuro@example.org">biuro@example.org</a></p></div>
<div id="case-2" lang="pl"><p><a href="MAILTO:sekretariat%40example.org?subject=Hej">Napisz do nas</a></p></div>
<div id="case-3"><p><a href="/contact">kontakt@example.org</a></p></div>
<div id="case-4" lang="pl"><ul><li>Zam&oacute;wienia: zamowienia&#64;example.org</li></ul></div>
<div id="crossing"><p><em>list-name</em><code>-request@mutt.org</code> or stuff@<b>hostname</b>.porcupine.org</p></div>
<script src="/later.js"></script>
</body></html>
`;
// Addresses that cross elements get no control: as with strong, scripts see
// the page's own text, without a decoy.
const kCrossingText = 'list-name-request@mutt.org or stuff@hostname.porcupine.org';
const kSiteCases = [
  { label: kEnglish, href: 'mailto:anna.nowak@example.org', text: 'anna.nowak@example.org' },
  { label: kEnglish, href: 'mailto:biuro@example.org', text: 'biuro@example.org' },
  { label: 'Napisz do nas', href: 'MAILTO:sekretariat%40example.org?subject=Hej', text: 'Napisz do nas' },
  { label: kEnglish, href: mailto('kontakt@example.org'), text: 'kontakt@example.org' },
  { label: kPolish, href: mailto('zamowienia@example.org'), text: 'zamowienia@example.org' },
  { label: kEnglish, href: mailto('later@example.org'), text: 'later@example.org' },
];
const kSiteAddresses = ['anna.nowak@example.org', 'biuro@example.org', 'sekretariat@example.org',
  'sekretariat%40example.org', 'kontakt@example.org', 'zamowienia@example.org', 'later@example.org'];
// What the page still shows with scripts off, box by box.
const kSiteTextsWithoutScripts = ['Write to anna.nowak@example.org today.', 'biuro@example.org',
  'Napisz do nas', 'kontakt@example.org', 'Zamówienia: zamowienia@example.org', ''];

// A script of the site that adds a box with a snippet after load, as a page
// that fetches its contact details would: the page script sees it too.
function laterScript() {
  const markup = execFileSync(cli, ['snippet', '--style', 'reveal-csp', 'later@example.org'])
      .toString().trim();
  const box = `<div id="case-5"><p>Later: ${markup}</p></div>`;
  return `setTimeout(() => document.body.insertAdjacentHTML('beforeend', ${JSON.stringify(box)}), 50);\n`;
}

function protectedPage(style) {
  return execFileSync(cli, ['protect', '--style', style, '-'], { input: kSite }).toString();
}

function wrap(title, head, body) {
  return `<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,">` +
      `<title>${title}</title>${head}</head>\n<body>\n${body}\n</body></html>\n`;
}

const kFiles = '<link rel="stylesheet" href="/brezlin.css"><script src="/brezlin.js"></script>';
// Page CSS that would show what a rule on span or [hidden] hides, and hide focus rings.
const kPageCss = '<style>span,[hidden]{display:inline-block!important}:focus{outline:none}</style>';

// Everything a script on the page, or a crawler reading it, could read.
async function readable(page) {
  const dom = await page.evaluate(() => {
    const values = [];
    for (const element of document.querySelectorAll('*')) {
      for (const attribute of element.attributes) values.push(attribute.value);
    }
    return {
      innerText: document.body.innerText,
      textContent: document.documentElement.textContent,
      markup: document.documentElement.outerHTML,
      attributes: values.join('\n'),
    };
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Accessibility.enable');
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  dom.accessibility = JSON.stringify(nodes);
  return dom;
}

function spelled(seen, addresses) {
  const problems = [];
  for (const [where, text] of Object.entries(seen)) {
    for (const address of addresses) {
      const forms = [address, escapeHtml(address), JSON.stringify(address).slice(1, -1)];
      if (forms.some((form) => text.includes(form))) problems.push(`${where} holds ${address}`);
    }
  }
  return problems;
}

// Returns once every box has a control, or after a minute: a box added after
// load gets one in its own time. A box that never does is for the checks that
// follow to report.
async function controlsShown(page, count) {
  await page.waitForFunction((n) => Array.from({ length: n }, (_, i) => document.getElementById(`case-${i}`))
      .every((box) => box?.querySelector('button, [role="button"]')), count, { polling: 50, timeout: 60000 })
      .catch(() => {});
}

async function controls(page, count) {
  return page.evaluate((n) => Array.from({ length: n }, (_, i) => {
    const box = document.getElementById(`case-${i}`);
    const list = box?.querySelectorAll('button, [role="button"]') ?? [];
    return { count: list.length, label: list[0]?.textContent ?? null,
             tabbable: list[0] ? list[0].tabIndex >= 0 : false };
  }), count);
}

// A real click (the DevTools protocol's input events) in the middle of the
// box's control; false when it has none.
async function clickControl(page, i) {
  const control = page.locator(`#case-${i}`).locator('button, [role="button"]').first();
  if (await control.count() === 0) return false;
  const box = await control.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  return true;
}

async function linkIn(page, i) {
  return page.evaluate((n) => {
    const box = document.getElementById(`case-${n}`);
    const links = box.querySelectorAll('a[href^="mailto:" i]');
    const link = links[0];
    return { links: links.length, href: link?.getAttribute('href') ?? null, text: link?.textContent ?? null,
             focused: link !== undefined && document.activeElement === link,
             role: link?.getAttribute('role') ?? null, controls: box.querySelectorAll('button, [role="button"]').length };
  }, i);
}

function compareLink(got, want) {
  const problems = [];
  if (got.links !== 1) problems.push(`${got.links} links`);
  if (got.href !== want.href) problems.push(`href ${JSON.stringify(got.href)}, not ${JSON.stringify(want.href)}`);
  if (got.text !== want.text) problems.push(`text ${JSON.stringify(got.text)}`);
  if (!got.focused) problems.push('the link does not have focus');
  if (got.role !== null || got.controls !== 0) problems.push('a control is left');
  return problems;
}

// Records whether a click on a link got to the browser (not cancelled), and
// stops mailto: from leaving the page.
function watchClicks() {
  window.brezlinClicks = [];
  window.addEventListener('click', (event) => {
    const link = event.target.closest?.('a[href]');
    if (!link) return;
    window.brezlinClicks.push(event.defaultPrevented ? 'cancelled' : 'default');
    event.preventDefault();
  });
}

async function check(browser, url, name, cases, addresses, textsWithoutScripts) {
  const results = [];
  const add = (what, problems) => results.push({ name: `${name}: ${what}`, problems });

  // Scripts on: controls, and nothing readable, before and after scripted clicks.
  let view = await open(browser, url, { scripts: true, init: watchClicks });
  await controlsShown(view.page, cases.length);
  const found = await controls(view.page, cases.length);
  add('one control per address, labelled in the page\'s language, in the Tab order',
      found.flatMap((c, i) => [
        ...(c.count !== 1 ? [`case ${i}: ${c.count} controls`] : []),
        ...(c.label !== cases[i].label ? [`case ${i}: label ${JSON.stringify(c.label)}`] : []),
        ...(!c.tabbable ? [`case ${i}: not in the Tab order`] : []),
      ]));
  add('after load nothing spells an address', spelled(await readable(view.page), addresses));
  await view.page.evaluate(() => {
    for (const control of document.querySelectorAll('button, [role="button"]')) {
      control.click();
      control.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      for (const key of ['Enter', ' ']) {
        control.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
      }
    }
  });
  await view.page.waitForTimeout(100);
  add('after click() and dispatched events nothing spells an address',
      spelled(await readable(view.page), addresses));

  // A real click on each control: the exact link, focused; a second click is the browser's.
  for (let i = 0; i < cases.length; ++i) {
    if (!await clickControl(view.page, i)) {
      add(`a mouse click reveals ${JSON.stringify(cases[i].text)}`, ['no control to click']);
      continue;
    }
    const problems = compareLink(await linkIn(view.page, i), cases[i]);
    const link = view.page.locator(`#case-${i} a[href^="mailto:" i]`).first();
    if (await link.count() > 0) {
      const before = await view.page.evaluate(() => window.brezlinClicks.length);
      await link.click();
      const second = await view.page.evaluate((n) => window.brezlinClicks.slice(n), before);
      if (JSON.stringify(second) !== '["default"]') problems.push(`second click: ${second}`);
    }
    add(`a mouse click reveals ${JSON.stringify(cases[i].text)}`, problems);
  }
  add('no errors or policy violations', view.problems);
  await view.close();

  // By keyboard: Tab to the first control, Enter; Tab on to the next, Space.
  view = await open(browser, url, { scripts: true });
  await controlsShown(view.page, cases.length);
  const keyboard = [];
  for (const [i, key] of [[0, 'Enter'], [1, ' ']]) {
    await view.page.keyboard.press('Tab');
    const focused = await view.page.evaluate((n) =>
      document.getElementById(`case-${n}`).contains(document.activeElement), i);
    if (!focused) keyboard.push(`Tab did not reach control ${i}`);
    const scrolled = await view.page.evaluate(() => window.scrollY);
    await view.page.keyboard.press(key === ' ' ? 'Space' : key);
    keyboard.push(...compareLink(await linkIn(view.page, i), cases[i]).map((p) => `${key}: ${p}`));
    if (await view.page.evaluate(() => window.scrollY) !== scrolled) keyboard.push(`${key} scrolled the page`);
  }
  add('Tab, then Enter or Space, reveals', keyboard);
  await view.close();

  // Scripts off: the text reads as the address.
  view = await open(browser, url, { scripts: false });
  const texts = await view.page.evaluate((n) => Array.from({ length: n },
    (_, i) => document.getElementById(`case-${i}`)?.innerText.trim() ?? ''), cases.length);
  add('scripts off: the text reads as the address', texts.flatMap((text, i) =>
    text === textsWithoutScripts[i] ? [] : [`case ${i}: ${JSON.stringify(text)}`]));
  await view.close();
  return results;
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-reveal-'));
const results = [];
const browser = await launch();
try {
  const inline = snippetPage('reveal');
  const files = snippetPage('reveal-csp');
  writeFileSync(join(folder, 'inline.html'), wrap('reveal', kPageCss, inline.body));
  writeFileSync(join(folder, 'strict.html'), wrap('reveal-csp', kFiles, files.body));
  writeFileSync(join(folder, 'site-inline.html'), protectedPage('reveal'));
  writeFileSync(join(folder, 'site-strict.html'), protectedPage('reveal-csp'));
  writeFileSync(join(folder, 'later.js'), laterScript());
  writeFileSync(join(folder, 'brezlin.js'), execFileSync(cli, ['script', '--style', 'reveal']));
  writeFileSync(join(folder, 'brezlin.css'), execFileSync(cli, ['stylesheet', '--style', 'reveal']));
  const server = await serve(folder, (path) =>
    path.includes('strict') ? { 'Content-Security-Policy': kStrictPolicy } : {});
  const snippetTexts = kAddresses.map((address) => `Write to ${address}, thanks.`);
  for (const [page, what] of [['inline', inline], ['strict', files]]) {
    results.push(...await check(browser, `${server.origin}/${page}.html`, `snippets, ${page}`,
                                what.cases, kAddresses, snippetTexts));
  }
  for (const page of ['site-inline', 'site-strict']) {
    results.push(...await check(browser, `${server.origin}/${page}.html`, `protected page, ${page}`,
                                kSiteCases, kSiteAddresses, kSiteTextsWithoutScripts));
    const view = await open(browser, `${server.origin}/${page}.html`, { scripts: true });
    await controlsShown(view.page, kSiteCases.length);
    const seen = await view.page.evaluate(() => ({
      decoys: document.querySelectorAll('brezlin-decoy').length,
      text: document.getElementById('crossing').textContent,
    }));
    results.push({ name: `protected page, ${page}: an address across elements reads as written, no decoy left`,
                   problems: [...(seen.decoys ? [`${seen.decoys} decoys`] : []),
                              ...(seen.text !== kCrossingText ? [`text ${JSON.stringify(seen.text)}`] : [])] });
    await view.close();
  }
  await server.close();
} finally {
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
