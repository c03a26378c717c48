// No extractor finds a protected address in a page that brezlin-cli protect
// rewrote, in every style, in any view (Readability on jsdom and the text
// left once what attributes hide is dropped among them), while the same
// harvester finds them in the original pages. usage: node protect_harvest.mjs BREZLIN_CLI FIXTURE_SITE
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { harvest } from './harvest.mjs';
import { pageText } from './page_text.mjs';
import { report } from '../report.mjs';

const [cli, site] = process.argv.slice(2);

// page -> the addresses protect protects there, from its dry run.
const listed = execFileSync(cli, ['protect', '--dry-run', site], { stdio: ['ignore', 'pipe', 'ignore'] })
    .toString().trim().split('\n');
const protectedOn = new Map();
for (const line of listed) {
  const match = /^(.*):\d+:\d+: (.*)$/.exec(line);
  const page = match[1].slice(site.length + 1);
  if (!protectedOn.has(page)) protectedOn.set(page, new Set());
  protectedOn.get(page).add(match[2]);
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-harvest-'));
const results = [];
try {
  for (const style of ['strong', 'csp', 'reveal', 'reveal-csp']) {
    const after = join(folder, style);
    cpSync(site, after, { recursive: true });
    execFileSync(cli, ['protect', '--style', style, after], { stdio: 'ignore' });
    for (const [page, addresses] of protectedOn) {
      const found = harvest(pageText(readFileSync(join(after, page))))
          .filter((f) => addresses.has(f.address));
      results.push({ name: `${page}, ${style}: no protected address is harvested`,
                     problems: found.map((f) => `${f.extractor} found ${f.address} in view "${f.view}"`) });
    }
  }
  const readByView = new Map();
  for (const [page, addresses] of protectedOn) {
    const harvested = harvest(pageText(readFileSync(join(site, page))));
    for (const f of harvested.filter((f) => addresses.has(f.address))) {
      readByView.set(f.view, (readByView.get(f.view) ?? 0) + 1);
    }
    const found = new Set(harvested.map((f) => f.address));
    const missed = [...addresses].filter((address) => !found.has(address));
    results.push({ name: `${page}, unprotected: the harvester finds every address (it works)`,
                   problems: missed.map((address) => `missed ${address}`) });
  }
  // The readers that drop what attributes hide do read unprotected pages.
  for (const view of ['readability (jsdom)', 'attribute-hidden dropped (jsdom)']) {
    results.push({ name: `unprotected: ${view} reads addresses (it works)`,
                   problems: readByView.get(view) ? [] : ['read nothing'] });
  }
} finally {
  rmSync(folder, { recursive: true });
}

report(results);
