// What DOMPurify with its default configuration, on jsdom as a Node server
// runs it, keeps of posted markup and of what brezlin-cli writes, as the
// README tells sites that let visitors post into protected pages.
//  - Posted markup, case by case: its exact output.
//  - Snippets and protected pages passed through it: the decoys and reveal
//    elements go but their letters stay, so the address reads with them in
//    and no harvester takes it; the links keep their encoded targets.
// usage: node sanitizer_harvest.mjs BREZLIN_CLI
import { execFileSync } from 'node:child_process';
import createDOMPurify from 'dompurify';
import { JSDOM } from 'jsdom';
import { harvest } from './harvest.mjs';
import { report } from '../report.mjs';

const [cli] = process.argv.slice(2);
const purify = createDOMPurify(new JSDOM('').window);
const sanitize = (markup) => purify.sanitize(markup);

const kEncoded = '2FfgxRfUBcl8bdH2488az5go3SH64S06lefPfjRbPW4zm2so5zm';
const deep = (depth) => '<div>'.repeat(depth) + 'x' + '</div>'.repeat(depth);

// [what, posted markup, what DOMPurify returns]
const kPosted = [
  ['our decoy element is dropped, its text kept', '<p>a<brezlin-decoy>x;</brezlin-decoy>b</p>', '<p>ax;b</p>'],
  ['our reveal element is dropped with its attribute, its text kept',
    `<brezlin-reveal data-brezlin-reveal="${kEncoded}">jan</brezlin-reveal>`, 'jan'],
  ['any other unknown element is dropped, its text kept', '<my-widget>x</my-widget>', 'x'],
  ['data-* attributes are kept', '<p data-x="1">t</p>', '<p data-x="1">t</p>'],
  ['data-brezlin on a link is kept', `<a data-brezlin="${kEncoded}">jan</a>`, `<a data-brezlin="${kEncoded}">jan</a>`],
  ['data-brezlin-href on a link is kept', `<a data-brezlin-href="${kEncoded}">x</a>`,
    `<a data-brezlin-href="${kEncoded}">x</a>`],
  ['data-brezlin-href on an area is kept', `<area data-brezlin-href="${kEncoded}" alt="x">`,
    `<area data-brezlin-href="${kEncoded}" alt="x">`],
  ['data-brezlin-reveal on a kept element is kept', `<span data-brezlin-reveal="${kEncoded}">x</span>`,
    `<span data-brezlin-reveal="${kEncoded}">x</span>`],
  ['data-brezlin-skip is kept', '<p data-brezlin-skip>a@example.org</p>', '<p data-brezlin-skip="">a@example.org</p>'],
  ['a mailto: link is kept', '<a href="mailto:a@example.org?subject=Hi">a@example.org</a>',
    '<a href="mailto:a@example.org?subject=Hi">a@example.org</a>'],
  ['a mailto: area is kept', '<map name="m"><area href="mailto:a@example.org" alt="x"></map>',
    '<map name="m"><area href="mailto:a@example.org" alt="x"></map>'],
  ['a javascript: link loses its target', '<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
  ['comments are dropped, brezlin:off and brezlin:on among them',
    '<p>a<!-- brezlin:off -->b@example.org<!-- brezlin:on --></p>', '<p>ab@example.org</p>'],
  ['a style element after other content is kept', 'x<style>p{display:none}</style>', 'x<style>p{display:none}</style>'],
  ['a style element that opens the markup is dropped', '<style>p{display:none}</style>x', 'x'],
  ['a script is dropped', 'x<script>alert(1)</script>', 'x'],
  ['hidden, style and aria-hidden are kept', '<p hidden>a</p><p style="display:none">b</p><p aria-hidden="true">c</p>',
    '<p hidden="">a</p><p style="display:none">b</p><p aria-hidden="true">c</p>'],
  ['id and name values that name a DOM property are dropped',
    '<p id="readyState">a</p><form><input name="querySelectorAll"></form>', '<p>a</p><form><input></form>'],
  ['MathML text holding a table is kept, the mglyph, style and img in it dropped',
    '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>', '<math><mtext><table></table></mtext></math>'],
  ['select and option are kept', '<select><option>a@example.org</option></select>',
    '<select><option>a@example.org</option></select>'],
  ['noscript is dropped, its content kept', '<noscript><p>a@example.org</p></noscript>', '<p>a@example.org</p>'],
  ['template is dropped with its content', '<template><p>a@example.org</p></template>', ''],
  ['SVG is kept, a mail link in it too', '<svg><text>a@example.org</text><a href="mailto:a@example.org">x</a></svg>',
    '<svg><text>a@example.org</text><a href="mailto:a@example.org">x</a></svg>'],
  ['600 nested elements are kept, deeper than protect takes a page', deep(600), deep(600)],
];

const results = [];
const version = `DOMPurify ${purify.version} defaults`;
for (const [what, posted, kept] of kPosted) {
  const got = sanitize(posted);
  results.push({ name: `${version}: ${what}`,
                 problems: got === kept ? [] : [`${JSON.stringify(posted).slice(0, 120)} gives ${JSON.stringify(got)}`] });
}

// What a reader sees of markup: its text, without that of styles and scripts.
function read(markup) {
  const { document } = new JSDOM(`<body>${markup}`).window;
  for (const element of document.querySelectorAll('style, script')) element.remove();
  return {
    text: document.body.textContent,
    ours: document.querySelectorAll('brezlin-decoy, brezlin-reveal, [data-brezlin-reveal], script').length,
    links: Array.from(document.querySelectorAll('a, area'), (link) =>
      `${link.localName} ${link.getAttribute('data-brezlin')} ${link.getAttribute('data-brezlin-href')}`),
  };
}

const kAddresses = ['jan.kowalski@example.com', 'anna@example.org'];
const kPage = '<!DOCTYPE html><html><head><title>t</title></head><body>' +
    `<p>Write to ${kAddresses[1]} or <a href="mailto:${kAddresses[0]}">${kAddresses[0]}</a>.</p></body></html>`;
const written = [];
for (const style of ['strong', 'csp', 'reveal', 'reveal-csp']) {
  written.push([`a ${style} snippet`, execFileSync(cli, ['snippet', '--style', style, kAddresses[0]]).toString()]);
  const page = execFileSync(cli, ['protect', '--style', style, '-'], { input: kPage, stdio: ['pipe', 'pipe', 'ignore'] })
      .toString();
  written.push([`a page protected in the ${style} style`, /<body>([\s\S]*)<\/body>/.exec(page)[1]]);
}
for (const [what, markup] of written) {
  const problems = [];
  const before = read(markup);
  const got = sanitize(markup);
  const after = read(got);
  if (before.ours === 0) problems.push('brezlin-cli wrote no decoy or reveal element');
  if (after.ours !== 0) problems.push(`${after.ours} of our elements or scripts kept`);
  if (after.text !== before.text) problems.push(`reads ${JSON.stringify(after.text)}, not ${JSON.stringify(before.text)}`);
  if (after.links.join() !== before.links.join()) {
    problems.push(`links ${JSON.stringify(after.links)}, were ${JSON.stringify(before.links)}`);
  }
  for (const found of harvest(got).filter((f) => kAddresses.includes(f.address))) {
    problems.push(`${found.extractor} finds ${found.address} in view "${found.view}"`);
  }
  results.push({ name: `${version}: ${what}: our elements go, their letters stay, links keep their ` +
                       'encoded targets, and no harvester takes an address', problems });
}

report(results);
