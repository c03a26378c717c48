// Every style's snippets in Chromium: scripts on, each shows exactly one mail
// link to the address with the address as its text and the page goes on;
// scripts off, the strong and csp snippets still show the address as text,
// even under page CSS that shows span and [hidden] elements;
// the csp page runs under a policy that allows only its own scripts, with no
// violation. usage: node snippet_styles.mjs BREZLIN_CLI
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
  'x" onmouseover="alert(1)@example.com',
  "a\\b\\'c@example.com",
  '</script><b>x</b>@example.com',
  '<!--<script>@example.com',
  'a&b&amp;c&#64;@example.com',
  '-->@example.com',
  'a\u0001b\u007f@example.com',
  'a\u2028b@example.com',
  '.@..@',
  'a#b?c%41@example.com',
  'very.long.name'.repeat(21).slice(0, 288) + '@example.com',
];

function snippets(style) {
  const lines = execFileSync(cli, ['snippet', '--json', '--style', style], {
    input: kAddresses.join('\n') + '\n',
  }).toString().trim().split('\n');
  return lines.map((line) => JSON.parse(line).snippet);
}

function page(style) {
  const head = style === 'csp'
    ? '<link rel="stylesheet" href="/brezlin.css"><script src="/brezlin.js"></script>' : '';
  const cases = snippets(style).map((snippet, i) =>
    `<div id="case-${i}">Write to ${snippet}<span class="after">, thanks.</span></div>`);
  // Page CSS that would show decoys hidden by a rule on span or [hidden].
  const css = '<style>span,[hidden]{display:inline-block!important}</style>';
  return `<!DOCTYPE html>\n<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>${style}</title>${head}${style === 'csp' ? '' : css}</head>\n` +
      `<body>\n${cases.join('\n')}\n</body></html>\n`;
}

// What a reader sees of text: CSS collapses runs of white space.
const collapsed = (text) => text.replace(/[ \t\n\r]+/g, ' ');

async function readCases(page) {
  return page.evaluate((count) => Array.from({ length: count }, (_, i) => {
    const box = document.getElementById(`case-${i}`);
    const links = box.querySelectorAll('a');
    const last = box.lastElementChild;
    return {
      links: links.length,
      href: links[0]?.getAttribute('href') ?? null,
      text: links[0]?.textContent ?? null,
      visible: links[0]?.innerText ?? null,
      after: last?.outerHTML ?? null,
      elements: Array.from(box.querySelectorAll('*'), (e) => e.tagName.toLowerCase()),
    };
  }), kAddresses.length);
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-styles-'));
const results = [];
const browser = await launch();
try {
  for (const style of ['classic', 'strong', 'csp']) writeFileSync(join(folder, `${style}.html`), page(style));
  writeFileSync(join(folder, 'brezlin.js'), execFileSync(cli, ['script']));
  writeFileSync(join(folder, 'brezlin.css'), execFileSync(cli, ['stylesheet']));
  const server = await serve(folder, (path) =>
    path === '/csp.html' ? { 'Content-Security-Policy': kStrictPolicy } : {});
  for (const style of ['classic', 'strong', 'csp']) {
    for (const scripts of [true, false]) {
      const view = await open(browser, `${server.origin}/${style}.html`, { scripts });
      const got = await readCases(view.page);
      got.forEach((c, i) => {
        const address = kAddresses[i];
        const problems = [];
        const expectLink = scripts || style === 'classic';
        if (scripts) {
          if (c.links !== 1) problems.push(`${c.links} links`);
          if (c.href !== `mailto:${address.replace(/[%#?]/g, encodeURIComponent)}`) {
            problems.push(`href ${JSON.stringify(c.href)}`);
          }
          if (c.text !== address) problems.push(`text ${JSON.stringify(c.text)}`);
          // Nothing but the link (and classic's own script) was added.
          const allowed = style === 'classic' ? ['p', 'script', 'a', 'span'] : ['a', 'span'];
          if (c.elements.some((tag) => !allowed.includes(tag)) ||
              c.elements.filter((tag) => tag === 'span').length !== 1) {
            problems.push(`elements ${c.elements}`);
          }
        } else if (style !== 'classic') {
          if (c.visible !== collapsed(address)) problems.push(`visible ${JSON.stringify(c.visible)}`);
          if (c.href !== null) problems.push(`href without scripts ${c.href}`);
        }
        if (expectLink && c.after !== '<span class="after">, thanks.</span>') {
          problems.push(`page does not go on: ${c.after}`);
        }
        results.push({ name: `${style}, scripts ${scripts ? 'on' : 'off'}: ${JSON.stringify(address)}`,
                       problems });
      });
      results.push({ name: `${style}, scripts ${scripts ? 'on' : 'off'}: no errors or policy violations`,
                     problems: view.problems });
      await view.close();
    }
  }
  await server.close();
} finally {
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
