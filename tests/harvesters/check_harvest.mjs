// brezlin-cli check reports every address that the public extractors take
// from a file in the readings it models, so a clean check means these
// harvesters get nothing. An extractor may take less of an address than
// check reports ("ukasz@przyk" of "łukasz@przykład.pl") or more ("'anna@"):
// either counts. Pages with opt-outs are left out, since the extractors do
// not honour them, and so are extractors' finds whose domain has no dot.
// usage: node check_harvest.mjs BREZLIN_CLI PATH...
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { harvest } from './harvest.mjs';
import { pageText } from './page_text.mjs';
import { report } from '../report.mjs';

// The harvester's views that check models, by the reader that models each.
const kModelled = {
  raw: 'raw',
  references: 'references',
  percent: 'percent',
  'script escapes': 'script-escapes',
  'text (html-to-text)': 'tag-stripped',
};

const [cli, ...roots] = process.argv.slice(2);

function* files(path) {
  if (!statSync(path).isDirectory()) {
    yield path;
    return;
  }
  for (const name of readdirSync(path).sort()) {
    const inside = join(path, name);
    if (statSync(inside).isDirectory()) yield* files(inside);
    else if (/\.(html?|js|css|json|xml|txt|md|svg)$/i.test(name)) yield inside;
  }
}

function check(file) {
  let output;
  try {
    output = execFileSync(cli, ['check', '--json', file], { stdio: ['ignore', 'pipe', 'inherit'] });
  } catch (error) {
    if (error.status !== 1) throw error;
    output = error.stdout;
  }
  return output.toString().split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

const results = [];
for (const root of roots) {
  for (const file of files(root)) {
    const html = /\.html?$/i.test(file);
    const source = html ? pageText(readFileSync(file)) : readFileSync(file, 'utf8');
    if (/brezlin:off|data-brezlin-skip/.test(source)) continue;
    const reported = check(file);
    const problems = [];
    for (const { view, extractor, address } of harvest(source)) {
      const reader = kModelled[view];
      if (!reader || (reader === 'tag-stripped' && !html)) continue;
      // Some extractors take a name and a dotless word ("jan@exa" of
      // "jan@exa<span>mple</span>.com"): no address anyone can write to.
      if (!address.slice(address.lastIndexOf('@') + 1).includes('.')) continue;
      const same = (finding) => finding.address.includes(address) || address.includes(finding.address);
      if (!reported.some(same)) {
        problems.push(`${extractor} found ${address} in view "${view}"; check did not report it`);
      }
    }
    results.push({ name: file, problems });
  }
}
report(results);
