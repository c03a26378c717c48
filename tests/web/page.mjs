// The page in Chromium, served from 127.0.0.1 under the strictest policy we
// ask of users, served without one, and opened from disk: its snippets,
// protected pages and findings equal brezlin-cli's; its preview shows the
// link a reader gets; it works by keyboard, in Polish and English, at phone
// and desktop widths, with no console error.
// usage: node page.mjs BREZLIN_CLI WEB_FOLDER FIXTURES_FOLDER SCREENSHOT_FOLDER
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { launch, open as openInBrowser, report, serve } from '../browser/harness.mjs';

const [cli, web, fixtures, screenshots] = process.argv.slice(2).map((path) => resolve(path));
mkdirSync(screenshots, { recursive: true });

const kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'";
const kStyles = ['strong', 'classic', 'csp', 'reveal'];
const kAddresses = [
  'jan@example.com',
  'łukasz.żółw@przykład.pl',
  '😀@example.com',
  "o'brien@example.com",
  'x" onmouseover="alert(1)@example.com',
  "a\\b\\'c@example.com",
  '</script><b>x</b>@example.com',
  '<!--<script>@example.com',
  'a&b&amp;c&#64;@example.com',
  'a\u2028b@example.com',
  'l'.repeat(100000 - '@example.com'.length) + '@example.com',
];

const cliSnippets = Object.fromEntries(kStyles.map((style) => {
  const lines = execFileSync(cli, ['snippet', '--json', '--style', style], {
    input: kAddresses.join('\n') + '\n', maxBuffer: 1 << 26,
  }).toString().trim().split('\n');
  return [style, lines.map((line) => JSON.parse(line).snippet)];
}));

// A text box reads CR LF as LF; what it holds is otherwise the same text.
const asInTextBox = (text) => text.replace(/\r\n?/g, '\n');
const shown = (text) => (text.length > 60 ? `${JSON.stringify(text.slice(0, 60))}…` : JSON.stringify(text));

// A busy machine may take its time compiling the modules: waits fail late.
async function open(browser, url, options) {
  const view = await openInBrowser(browser, url, options);
  view.page.setDefaultTimeout(120000);
  return view;
}

const results = [];
const check = (name, problems) => results.push({ name, problems });

async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
}

// Runs Go! and resolves once the preview frame has loaded, if it is to show.
async function go(page, address, style, { press = false } = {}) {
  await page.fill('#address', address);
  await page.selectOption('#style', style);
  // Resolves true once the frame loaded, false once the page says there is
  // nothing to show instead (a note, an alert); looks only once the page has
  // taken the form, so what the last case showed (or the change of style
  // made again) does not count.
  const loaded = page.evaluate(() => new Promise((done) => {
    document.getElementById('snippet-form').addEventListener('submit', () => {
      document.getElementById('preview').addEventListener('load', () => done(true), { once: true });
      const poll = setInterval(() => {
        if (!document.getElementById('preview-note').hidden ||
            document.getElementById('address-alert').textContent !== '') {
          clearInterval(poll);
          done(false);
        }
      }, 10);
    }, { once: true });
  }));
  if (press) await page.press('#address', 'Enter');
  else await page.click('#go');
  await page.waitForFunction(() => document.getElementById('snippet').value !== '' ||
      document.getElementById('address-alert').textContent !== '');
  return loaded;
}

// The preview frame once its document is complete. It is sandboxed, so
// another origin: Chromium may move it to a process of its own as it loads,
// and stops its animation frames while it is out of view. So the wait polls
// on a timer, and asks the page for its frame again if one wait runs out.
async function loadedPreview(page) {
  for (let attempt = 1; ; ++attempt) {
    const frame = await (await page.$('#preview')).contentFrame();
    try {
      await frame.waitForFunction(() => document.readyState === 'complete', undefined,
          { polling: 50, timeout: 20000 });
      return frame;
    } catch (error) {
      if (attempt === 6) throw error;
    }
  }
}

// The links of the preview frame once its script (if any) has run.
async function previewLinks(page) {
  const frame = await loadedPreview(page);
  return frame.evaluate(() => Array.from(document.querySelectorAll('a'),
      (a) => ({ href: a.getAttribute('href'), text: a.textContent })));
}

async function snippetCases(page, setup, policy) {
  for (const style of kStyles) {
    for (const [i, address] of kAddresses.entries()) {
      const expected = cliSnippets[style][i];
      const problems = [];
      const loaded = await go(page, address, style);
      const value = await page.inputValue('#snippet');
      if (value !== asInTextBox(expected)) problems.push(`#snippet ${shown(value)}`);
      await page.click('#copy');
      await page.waitForFunction(() => document.getElementById('copy-status').textContent !== '');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      if (copied !== expected) problems.push(`clipboard ${shown(copied)}`);

      const blocked = policy && style !== 'csp';
      const note = await page.isVisible('#preview-note');
      if (blocked) {
        if (!note || await page.isVisible('#preview')) problems.push('no note that the policy blocks the preview');
      } else if (!loaded || note) {
        problems.push('the preview did not show');
      } else if (style === 'reveal') {
        // A button, and no address until a person clicks it.
        const links = await previewLinks(page);
        const frame = await (await page.$('#preview')).contentFrame();
        const buttons = await frame.evaluate(() => document.querySelectorAll('button').length);
        if (links.length !== 0 || buttons !== 1) problems.push(`preview: ${links.length} links, ${buttons} buttons`);
      } else {
        const links = await previewLinks(page);
        if (links.length !== 1 || links[0].href !== `mailto:${address.replace(/[%#?]/g, encodeURIComponent)}` || links[0].text !== address) {
          problems.push(`preview links ${shown(JSON.stringify(links))}`);
        }
      }
      const box = await page.isVisible('#script-box');
      if (box !== (style === 'csp')) problems.push(`script box ${box ? 'shown' : 'hidden'}`);
      check(`${setup}, ${style}: ${shown(address)}`, problems);
    }
  }
  const script = await page.inputValue('#script');
  const expected = execFileSync(cli, ['script']).toString();
  check(`${setup}: the script box holds brezlin-cli script`, script === expected ? [] : [shown(script)]);
}

async function emptyAndEnter(page, setup) {
  await go(page, 'jan@example.com', 'strong');
  await go(page, '', 'strong');
  const alert = await page.evaluate(() => {
    const box = document.getElementById('address-alert');
    return { role: box.getAttribute('role'), text: box.textContent, visible: box.offsetHeight > 0 };
  });
  const problems = [];
  if (alert.role !== 'alert' || alert.text === '' || !alert.visible) problems.push(JSON.stringify(alert));
  if (await page.inputValue('#snippet') !== '') problems.push('the snippet box is not empty');
  check(`${setup}: an empty address gets an alert and no snippet`, problems);

  await go(page, 'jan@example.com', 'classic', { press: true });
  const value = await page.inputValue('#snippet');
  check(`${setup}: Enter in the address field runs Go!`,
      value === asInTextBox(cliSnippets.classic[0]) ? [] : [shown(value)]);
  const cleared = await page.textContent('#address-alert');
  check(`${setup}: the alert goes once there is a snippet`, cleared === '' ? [] : [cleared]);
}

// What the snippet part shows after Go!: the box, the clipboard after Copy,
// the csp files' box, the preview's links.
async function snippetState(page) {
  const state = { box: await page.inputValue('#snippet'), scriptBox: await page.isVisible('#script-box') };
  await page.evaluate(() => navigator.clipboard.writeText('kept'));
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy-status').textContent !== '');
  state.status = await page.textContent('#copy-status');
  state.clipboard = await page.evaluate(() => navigator.clipboard.readText());
  if (await page.isVisible('#preview')) {
    const frame = await loadedPreview(page);
    state.preview = await frame.evaluate(() => document.body?.textContent ?? '');
  }
  return state;
}

// A change of style remakes the snippet shown; an empty address takes the
// snippet and its preview away, and Copy then leaves the clipboard alone.
async function styleChangeAndEmpty(page, setup, policy) {
  const address = 'jan@example.com';
  await go(page, address, 'strong');
  for (const [i, style] of [[0, 'csp'], [1, 'classic'], [2, 'strong']]) {
    const loaded = page.evaluate(() => new Promise((done) => {
      document.getElementById('preview').addEventListener('load', () => done(true), { once: true });
    }));
    await page.selectOption('#style', style);
    await page.waitForFunction((want) => document.getElementById('snippet').value === want,
        asInTextBox(cliSnippets[style][0]));
    if (!policy || style === 'csp') await loaded;
    const state = await snippetState(page);
    const problems = [];
    if (state.clipboard !== cliSnippets[style][0]) problems.push(`clipboard ${shown(state.clipboard)}`);
    if (state.scriptBox !== (style === 'csp')) problems.push(`script box ${state.scriptBox ? 'shown' : 'hidden'}`);
    if (state.preview !== undefined && !state.preview.includes(address)) problems.push(`preview ${shown(state.preview)}`);
    check(`${setup}: changing the style after Go! (${i + 1}, to ${style}) makes the snippet again`, problems);
  }
  await go(page, '', 'strong');
  const state = await snippetState(page);
  const problems = [];
  if (state.box !== '') problems.push(`box ${shown(state.box)}`);
  if (state.preview !== undefined && state.preview !== '') problems.push(`preview ${shown(state.preview)}`);
  if (state.clipboard !== 'kept') problems.push(`clipboard ${shown(state.clipboard)}`);
  if (state.status === 'Copied.') problems.push('Copy says it copied');
  check(`${setup}: an empty address clears the preview, and Copy leaves the clipboard alone`, problems);
  await page.selectOption('#style', 'csp');
  check(`${setup}: changing the style with no snippet shown makes none`,
      await page.inputValue('#snippet') === '' ? [] : ['a snippet appeared']);
}

function cliRun(args, input) {
  const run = spawnSync(cli, args, { input, maxBuffer: 1 << 26 });
  return { out: run.stdout, err: run.stderr.toString(), status: run.status };
}

// Chooses `file` and waits until the page box shows it (as a textarea holds
// text: its line breaks as LF), not the file before, which the page reads in
// while the test goes on. The results of the file before are hidden, so that
// waiting for a result waits for this file's.
async function openFile(page, file) {
  const shown = new TextDecoder().decode(readFileSync(file)).replace(/\r\n?/g, '\n');
  await page.setInputFiles('#page-file', file);
  await page.waitForFunction((text) => document.getElementById('page').value === text, shown);
  await page.evaluate(() => {
    for (const id of ['protect-result', 'check-result']) document.getElementById(id).hidden = true;
  });
}

async function protectCases(page, setup, files) {
  for (const style of ['strong', 'csp']) {
    for (const file of files) {
      const name = `${setup}, protect --style ${style}: ${basename(file)}`;
      const problems = [];
      await openFile(page, file);
      await page.selectOption('#style', style);
      await page.click('#protect');
      await page.waitForSelector('#protect-result:not([hidden])');
      const expected = cliRun(['protect', '--style', style, '-'], readFileSync(file));
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      const got = readFileSync(await download.path());
      if (!got.equals(expected.out)) problems.push(`download differs: ${shown(got.toString())}`);
      if (download.suggestedFilename() !== basename(file)) problems.push(`named ${download.suggestedFilename()}`);
      // brezlin-cli names standard input "-": what follows "-:" is the page's.
      const errors = expected.err.split('\n').filter((line) => line.startsWith('-:'));
      // The page lists places in the page as given; the CLI also gives them in
      // the page it wrote, which the page's notes leave out.
      const notes = errors.filter((line) => /^-:\d/.test(line))
          .map((line) => line.slice(2).replace(/ \(in the written page: \d+:\d+\)$/, ''));
      const gotNotes = await page.$$eval('#notes li', (items) => items.map((item) => item.textContent));
      if (JSON.stringify(gotNotes) !== JSON.stringify(notes)) problems.push(`notes ${JSON.stringify(gotNotes)}`);
      const skipped = errors.filter((line) => line.startsWith('-: ')).map((line) => line.slice(3));
      const summary = await page.textContent('#protect-summary');
      if (skipped.length > 0 && summary !== skipped[0]) problems.push(`summary ${summary}`);
      check(name, problems);
    }
  }
  // How many addresses were left alone, whether the page changed or not.
  for (const [html, want] of [
    ['<p>x</p><script>var a = "jan@example.com";</script>', /^The page is unchanged: 1 address was left alone/],
    ['<p>jan@example.com</p><!-- a@b.pl c@d.pl -->', /protected; 2 addresses were left alone/],
  ]) {
    await page.fill('#page', html);
    await page.selectOption('#style', 'strong');
    await page.click('#protect');
    await page.waitForSelector('#protect-result:not([hidden])');
    const summary = await page.textContent('#protect-summary');
    check(`${setup}: the summary counts the addresses left alone: ${shown(html)}`,
        want.test(summary) ? [] : [summary]);
  }
  await page.fill('#page', '<p>jan@example.com</p>');
  await page.selectOption('#style', 'classic');
  await page.click('#protect');
  await page.waitForFunction(() => document.getElementById('page-alert').textContent !== '');
  check(`${setup}: protect with the classic style is refused with a message`,
      await page.isVisible('#protect-result') ? ['a result was shown'] : []);
  const refusedPage = '<p>jan@example.com\0</p>';
  // The reason is the line that names the page; the addresses listed with it are notes.
  const refused = (cliRun(['protect', '-'], refusedPage).err.split('\n')
      .find((line) => line.startsWith('brezlin-cli: -: ')) ?? '')
      .replace(/^brezlin-cli: -: /, '').trim();
  await page.evaluate((text) => { document.getElementById('page').value = text; }, refusedPage);
  await page.selectOption('#style', 'strong');
  await page.click('#protect');
  await page.waitForFunction(() => document.getElementById('page-alert').textContent !== '');
  const reason = await page.textContent('#page-alert');
  check(`${setup}: a page brezlin-cli refuses gets its reason as an alert`,
      reason === refused && refused !== '' ? [] : [`${reason} (brezlin-cli: ${refused})`]);
  await page.fill('#page', '');
  await page.click('#check');
  const alert = await page.textContent('#page-alert');
  check(`${setup}: an empty page gets an alert`, alert === '' ? ['no alert'] : []);
}

async function checkCases(page, setup, files) {
  for (const file of files) {
    const problems = [];
    await openFile(page, file);
    await page.click('#check');
    await page.waitForSelector('#check-result:not([hidden])');
    const expected = cliRun(['check', file]).out.toString().split('\n').filter((line) => line !== '')
        .map((line) => line.slice(file.length + 1));
    const got = await page.$$eval('#findings li', (items) => items.map((item) => item.textContent));
    if (JSON.stringify(got) !== JSON.stringify(expected)) problems.push(`findings ${JSON.stringify(got)}`);
    if (await page.textContent('#findings-summary') === '') problems.push('no sentence');
    check(`${setup}, check: ${basename(file)} (${expected.length} found)`, problems);
    await page.fill('#page', '');
  }
}

// Every control is reached by Tab, in the order of the page.
async function tabOrder(page, setup) {
  const kOrder = ['language', 'address', 'go', 'style', 'snippet', 'copy', 'preview', 'page',
                  'page-file', 'protect', 'check'];
  await page.evaluate(() => document.activeElement?.blur());
  const seen = [];
  for (let i = 0; i < 30; ++i) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement?.id ?? '');
    if (id && seen.at(-1) !== id) seen.push(id);
  }
  const reached = seen.filter((id) => kOrder.includes(id));
  check(`${setup}: Tab reaches every control in order`,
      JSON.stringify(reached.slice(0, kOrder.length)) === JSON.stringify(kOrder) ? [] : [seen.join(' ')]);
}

async function languages(browser, url) {
  for (const [locale, expected] of [['pl-PL', 'Adres e-mail'], ['en-GB', 'E-mail address'],
                                    ['de-DE', 'E-mail address']]) {
    const view = await open(browser, url, { scripts: true, locale });
    await waitReady(view.page);
    const label = await view.page.textContent('label[for="address"]');
    check(`the page speaks the reader's language: ${locale}`, label === expected ? [] : [label]);
    await view.close();
  }
  const view = await open(browser, url, { scripts: true, locale: 'en-US' });
  await waitReady(view.page);
  await go(view.page, '', 'strong');
  await view.page.selectOption('#language', 'pl');
  const texts = await view.page.evaluate(() => [document.documentElement.lang,
    document.querySelector('label[for="address"]').textContent,
    document.getElementById('address-alert').textContent]);
  check('switching to Polish rewrites labels and the shown alert',
      JSON.stringify(texts) === JSON.stringify(['pl', 'Adres e-mail', 'Wpisz adres e-mail.']) ? [] : texts);
  const unlabelled = await view.page.evaluate(() => Array.from(
      document.querySelectorAll('input, select, textarea, button, iframe'),
      (control) => ({ id: control.id, name: control.labels?.[0]?.textContent.trim() ??
          (control.getAttribute('aria-labelledby') ? 'by id' : control.textContent.trim()) }))
      .filter(({ name }) => !name).map(({ id }) => id));
  check('every control has a label', unlabelled);
  const early = await view.page.evaluate(() => performance.getEntriesByType('resource')
      .map((entry) => entry.name).filter((name) => name.endsWith('/brezlin-pages.js')));
  check('the page library is not loaded for snippets', early);
  await view.page.focus('#page');
  await view.page.waitForFunction(() => performance.getEntriesByType('resource')
      .some((entry) => entry.name.endsWith('/brezlin-pages.js')));
  check('no console error while switching languages', view.problems);
  await view.close();
}

// In Polish nothing the reader sees stays English: the tab title, the notes
// the library writes, the summary; without scripts the notice is in both.
async function polish(browser, url, files) {
  const view = await open(browser, url, { scripts: true, locale: 'pl-PL' });
  const { page } = view;
  await waitReady(page);
  const problems = [];
  if (!/adres e-mail/.test(await page.title())) problems.push(`title ${await page.title()}`);
  const english = /left alone|found by|address|harvester|[Tt]he page|undefined|null/;
  for (const file of files) {
    await openFile(page, file);
    for (const button of ['protect', 'check']) {
      await page.click(`#${button}`);
      await page.waitForSelector(`#${button === 'protect' ? 'protect' : 'check'}-result:not([hidden])`);
      const shownTexts = await page.$$eval(`#${button === 'protect' ? 'notes' : 'findings'} li, #protect-summary`,
          (items) => items.map((item) => item.textContent.replace(/^\d+:\d+: \S+ /, '')));
      problems.push(...shownTexts.filter((line) => english.test(line)).map((line) => `${basename(file)}: ${line}`));
    }
  }
  await page.fill('#page', '<p>jan@example.com\0</p>');
  await page.click('#protect');
  await page.waitForFunction(() => document.getElementById('page-alert').textContent !== '');
  const alert = await page.textContent('#page-alert');
  if (!/bajt NUL/.test(alert)) problems.push(`alert ${alert}`);
  await page.selectOption('#language', 'en');
  if (!/NUL byte/.test(await page.textContent('#page-alert'))) problems.push('the alert stays Polish in English');
  check('in Polish the title, the notes, the findings and the reasons are Polish', [...problems, ...view.problems]);
  await view.close();

  const plain = await open(browser, url, { scripts: false, locale: 'pl-PL' });
  const notices = await plain.page.$$eval('noscript p', (items) => items.map((item) => item.lang));
  check('without scripts the notice is there in Polish and English',
      JSON.stringify(notices) === '["en","pl"]' ? [] : [JSON.stringify(notices)]);
  await plain.close();
}

// At each width, with every part shown: no control sticks out of the page or
// overlaps another, and nothing scrolls sideways.
async function layout(browser, url, file) {
  for (const width of [360, 1280]) {
    const view = await open(browser, url, { scripts: true, viewport: { width, height: 900 } });
    const { page } = view;
    await waitReady(page);
    await go(page, 'jan.kowalski@example.com', 'csp');
    await openFile(page, file);
    try {
      await page.click('#check');
      await page.waitForSelector('#check-result:not([hidden])');
      await page.click('#protect');
      await page.waitForSelector('#protect-result:not([hidden])');
    } catch (error) {
      const state = await page.evaluate(() => ['page-status', 'page-alert']
          .map((id) => `#${id}: ${document.getElementById(id).textContent}`));
      check(`at ${width} px the results show`, [error.message.split('\n')[0], ...state, ...view.problems]);
      await view.close();
      continue;
    }
    await page.screenshot({ path: join(screenshots, `page-${width}.png`), fullPage: true });
    const found = await page.evaluate(() => {
      const problems = [];
      if (getComputedStyle(document.body).maxWidth === 'none') problems.push('the stylesheet did not apply');
      const viewport = document.documentElement.clientWidth;
      if (document.documentElement.scrollWidth > viewport) problems.push('the page scrolls sideways');
      const controls = Array.from(document.querySelectorAll('input, select, textarea, button, iframe, label'))
          .filter((control) => control.getClientRects().length > 0)
          .map((control) => ({ id: control.id || `label for ${control.htmlFor}`,
                               box: control.getBoundingClientRect() }));
      for (const { id, box } of controls) {
        if (box.left < 0 || box.right > viewport) problems.push(`${id} is cut off`);
      }
      for (const [i, a] of controls.entries()) {
        for (const b of controls.slice(i + 1)) {
          if (a.box.left < b.box.right && b.box.left < a.box.right &&
              a.box.top < b.box.bottom && b.box.top < a.box.bottom) {
            problems.push(`${a.id} overlaps ${b.id}`);
          }
        }
      }
      return problems;
    });
    check(`at ${width} px no control is cut off or overlaps another`, [...found, ...view.problems]);
    await view.close();
  }
}

// Every page of the fixture site, legacy encodings too.
const sitePages = readdirSync(join(fixtures, 'site'), { recursive: true })
    .filter((name) => /\.html?$/i.test(name))
    .sort()
    .map((name) => join(fixtures, 'site', name));
const checkedFiles = [...sitePages, join(fixtures, 'check', 'clean.html'), join(fixtures, 'check', 'kinds.html'),
                      ...['index.html', 'data.json', 'notes.md', 'style.css', 'js/app.js']
                          .map((name) => join(fixtures, 'check', 'site', name))];

const browser = await launch();
const strict = await serve(web, () => ({ 'Content-Security-Policy': kPolicy }));
const plain = await serve(web);
try {
  const setups = [
    { setup: 'served under the policy', url: `${strict.origin}/index.html`, policy: true },
    { setup: 'served without a policy', url: `${plain.origin}/index.html`, policy: false },
    { setup: 'opened from disk', url: `file://${join(web, 'index.html')}`, policy: false },
  ];
  for (const { setup, url, policy } of setups) {
    const view = await open(browser, url, {
      scripts: true, locale: 'en-US', permissions: ['clipboard-read', 'clipboard-write'],
    });
    await waitReady(view.page);
    await tabOrder(view.page, setup);
    await snippetCases(view.page, setup, policy);
    await emptyAndEnter(view.page, setup);
    await styleChangeAndEmpty(view.page, setup, policy);
    if (setup !== 'served without a policy') {
      await protectCases(view.page, setup, sitePages);
      await checkCases(view.page, setup, checkedFiles);
    }
    check(`${setup}: no console error or policy violation`, view.problems);
    await view.close();
  }
  await languages(browser, setups[0].url);
  await polish(browser, setups[0].url, [...sitePages, join(fixtures, 'check', 'kinds.html')]);
  await layout(browser, setups[0].url, join(fixtures, 'site', 'text.html'));
} finally {
  await strict.close();
  await plain.close();
  await browser.close();
}
report(results);
