// A PHP page with a comment form, served through a server module by the
// server apache_browser_test.py or nginx_browser_test.py starts: in
// Chromium, in every style, the page is the one the site makes (as the
// server sends it with the filter off) once scripts have run, with the
// hostile posts of tests/fixtures/posts in it; comments posted through the
// form, among them the owner's protected link copied from the page, show as
// typed, and no harvester reads the owner's address in what the server
// sends.
// usage: node comments_browser.mjs BREZLIN_CLI ORIGIN
// ORIGIN is one server, whose configuration the headers X-Style and
// X-Unprotected choose (httpd's <If>s), or a JSON map from each style and
// "off" to a server of its own (nginx's server blocks); the headers are sent
// either way.
import { execFileSync } from 'node:child_process';
import { launch, open, report } from '../browser/harness.mjs';

const [cli, origin] = process.argv.slice(2);
const origins = origin.startsWith('{') ? JSON.parse(origin) : null;
const kOwner = 'owner@example.org';
const kStyles = ['strong', 'csp', 'reveal', 'reveal-csp'];
const url = (style) => {
  if (origins && !origins[style]) throw new Error(`no origin for ${style}`);
  return `${origins ? origins[style] : origin}/comments.php`;
};
const headers = (style) => (style === 'off' ? { 'X-Unprotected': '1' }
                            : style === 'strong' ? {} : { 'X-Style': style });

// The reveal styles give a control in place of each address, which a
// reader's click turns into a mail link: each is clicked, as a mouse does,
// first. An address in running text then is a link, which it was not, so
// these styles are held to the text and the links the page had.
const kControls = 'a[role=button], brezlin-reveal button, brezlin-reveal [role=button]';
async function revealAll(page) {
  for (let clicks = 0; clicks < 100; ++clicks) {
    const control = page.locator(kControls).first();
    if (await control.count() === 0) return clicks;
    const box = await control.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }
  throw new Error('controls keep coming');
}

async function read(browser, style) {
  const view = await open(browser, url(style), { scripts: true, extraHTTPHeaders: headers(style) });
  // The owner's address gives a control at least: none says the server
  // sent another style.
  const clicks = style.startsWith('reveal') ? await revealAll(view.page) : -1;
  const seen = await view.page.evaluate(() => ({
    textContent: document.body.textContent,
    elements: Array.from(document.body.querySelectorAll('*'), (e) => [e.localName,
      ...Array.from(e.attributes, (a) => `${a.name}=${a.value}`)]),
    links: Array.from(document.querySelectorAll('a, area'), (a) => a.href),
  }));
  // Chromium asks each origin's first page for /favicon.ico, which the site
  // has not (and on nginx each style is an origin of its own).
  const problems = view.problems.filter((p) => !p.endsWith('/favicon.ico)'));
  if (clicks === 0) problems.push('no control to click');
  await view.close();
  return { seen, problems };
}

function differences(is, was) {
  const problems = [];
  for (const key of Object.keys(was)) {
    if (JSON.stringify(is[key]) === JSON.stringify(was[key])) continue;
    const at = Array.isArray(was[key]) ? is[key].findIndex((item, i) =>
      JSON.stringify(item) !== JSON.stringify(was[key][i])) : -1;
    problems.push(at >= 0 ? `${key} differ at ${at}: ${JSON.stringify(is[key][at])}\n     was ${JSON.stringify(was[key][at])}`
                          : `${key} differs`);
  }
  return problems;
}

// What a harvester gets of the owner's address: the bytes as sent, and what
// check reads in them. (Posters' own addresses in shapes protect leaves
// alone are the posters' business.)
async function harvest(style) {
  const body = Buffer.from(await (await fetch(url(style), { headers: headers(style) })).arrayBuffer());
  const problems = [];
  if (body.includes(kOwner)) problems.push(`the bytes hold ${kOwner}`);
  let read = '';
  try {
    execFileSync(cli, ['check', '-'], { input: body, stdio: ['pipe', 'pipe', 'ignore'] });
  } catch (error) {
    read = String(error.stdout);
  }
  if (read.includes(kOwner)) problems.push(`check reads: ${read}`);
  return { body, problems };
}

async function checkStyles(browser, label, results) {
  const was = await read(browser, 'off');
  if (!was.seen.textContent.includes(kOwner)) throw new Error('the page as made has no owner address');
  for (const style of kStyles) {
    const is = await read(browser, style);
    const problems = [...is.problems];
    if (style.startsWith('reveal')) {
      problems.push(...differences({ textContent: is.seen.textContent }, { textContent: was.seen.textContent }));
      const missing = was.seen.links.filter((href) => !is.seen.links.includes(href));
      if (missing.length > 0) problems.push(`links missing after the clicks: ${missing}`);
    } else {
      problems.push(...differences(is.seen, was.seen));
    }
    results.push({ name: `${label}, ${style}: the page as made once scripts ran`, problems });
    results.push({ name: `${label}, ${style}: no harvester reads the owner's address`,
                   problems: (await harvest(style)).problems });
  }
}

const results = [];
const browser = await launch();
try {
  await checkStyles(browser, 'hostile posts', results);

  // Comments posted through the form of the protected page: plain text with
  // an address, markup, and the owner's protected link as the page sends it.
  const { body } = await harvest('strong');
  const link = body.toString().match(/<p>Write to ([\s\S]*?)\.<\/p>/)?.[1];
  if (!link) throw new Error('no owner link on the protected page');
  const comments = [
    `Mail me at ${kOwner} please`,
    '<a href="mailto:someone@example.net">forged</a> <script>alert(1)</script>',
    link,
  ];
  for (const comment of comments) {
    const view = await open(browser, url('strong'), { scripts: true });
    await view.page.fill('textarea[name=comment]', comment);
    await Promise.all([view.page.waitForURL(url('strong')), view.page.click('button[type=submit]')]);
    await view.page.waitForLoadState('load');
    const shown = await view.page.evaluate(() =>
      Array.from(document.querySelectorAll('.comment'), (c) => c.innerText).at(-1));
    results.push({ name: `posted ${JSON.stringify(comment.slice(0, 40))}: shows as typed`,
                   problems: shown === comment ? [...view.problems] : [`shows ${JSON.stringify(shown)}`, ...view.problems] });
    await view.close();
  }
  await checkStyles(browser, 'with posted comments', results);
} finally {
  await browser.close();
}
report(results);
