// The strong, csp and reveal snippets hold no address that a harvester reads; the
// classic one and the schemes other tools use do, which shows the harvester
// works. usage: node snippet_harvest.mjs BREZLIN_CLI
import { execFileSync } from 'node:child_process';
import { harvest, kViews } from './harvest.mjs';
import { report } from '../report.mjs';

const cli = process.argv[2];
const kAddresses = [
  'jan.kowalski@example.com',
  'anna.nowak+news@mail.example.org',
  'info@przykład.pl',
  "o'brien@example.co.uk",
  'x_y-z@sub.domain.example.net',
  '1234@example.com',
];

function page(style) {
  const snippets = execFileSync(cli, ['snippet', '--json', '--style', style], {
    input: kAddresses.join('\n') + '\n',
  }).toString().trim().split('\n').map((line) => JSON.parse(line).snippet);
  return '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Contact</title></head><body>\n' +
      snippets.map((snippet) => `<p>Write to ${snippet}, thanks.</p>`).join('\n') + '\n</body></html>\n';
}

// Other tools' published encodings of the first address, each of which some
// view must read: a harvester that misses these proves nothing.
function controls() {
  const address = Buffer.from(kAddresses[0]);
  const key = 0x5a;
  const hex = (bytes) => Buffer.from(bytes).toString('hex');
  return {
    'character references': [...kAddresses[0]].map((c) => `&#${c.codePointAt(0)};`).join(''),
    'percent-encoding': `<a href="mailto:${encodeURIComponent(kAddresses[0]).replace('.', '%2E')}">x</a>`,
    'script escapes': `<script>var a = "${[...kAddresses[0]].map((c) => '\\x' + c.charCodeAt(0).toString(16)).join('')}";</script>`,
    base64: `<a data-mail="${address.toString('base64')}">x</a>`,
    'hex xor first byte': `<a data-cfemail="${hex([key, ...address.map((b) => b ^ key)])}">[email protected]</a>`,
    reversed: `<span style="unicode-bidi:bidi-override;direction:rtl">${[...kAddresses[0]].reverse().join('')}</span>`,
    // Decoys that attributes hide: what the attribute rule and Readability see through.
    'decoys hidden by attributes': kAddresses[0].replace('@', '<span hidden>;</span>@<span aria-hidden="true">,</span>')
        .replace('.com', '<span style="display: none">x</span>.com'),
  };
}

const results = [];
for (const style of ['strong', 'csp', 'reveal', 'reveal-csp']) {
  const found = harvest(page(style));
  const byView = Object.keys(kViews).map((view) =>
    `${view}: ${found.filter((f) => f.view === view).length}`);
  console.log(`${style}: addresses found per view: ${byView.join(', ')}`);
  results.push({ name: `${style} snippets: no extractor finds an address in any view`,
                 problems: found.map((f) => `${f.extractor} found ${f.address} in view "${f.view}"`) });
}
const classic = harvest(page('classic'));
const classicFound = new Set(classic.map((f) => f.address));
console.log(`classic: ${kAddresses.filter((a) => classicFound.has(a)).length} of ${kAddresses.length} addresses found, in views: ` +
    [...new Set(classic.map((f) => f.view))].join(', '));
results.push({ name: 'classic snippets: decoding references reads them (the harvester works)',
               problems: classicFound.size > 0 ? [] : ['nothing found'] });
for (const [name, html] of Object.entries(controls())) {
  const found = harvest(`<p>${html}</p>`).filter((f) => f.address === kAddresses[0]);
  results.push({ name: `control: ${name} is read`, problems: found.length > 0 ? [] : ['not found'] });
}
// The readers that drop what attributes hide read addresses on a page without protection.
const plain = harvest(`<!DOCTYPE html><html><head><title>Contact</title></head><body>${
  kAddresses.map((address) => `<p>Write to ${address}, thanks.</p>`).join('\n')}</body></html>`);
for (const view of ['readability (jsdom)', 'attribute-hidden dropped (jsdom)']) {
  const read = new Set(plain.filter((f) => f.view === view).map((f) => f.address));
  const missed = kAddresses.filter((address) => !read.has(address) && !/[^\x00-\x7f]/.test(address));
  results.push({ name: `control: ${view} reads the addresses of a page without protection`,
                 problems: missed.map((address) => `missed ${address}`) });
}

report(results);
