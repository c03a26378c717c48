// The Eleventy plugin: a tiny site built with it is, page for page,
// `brezlin-cli protect` of the same site built without it, in each style
// given; a second build gives the same bytes; `brezlin-cli check` finds
// nothing in it; in Chromium its pages read as the plain build's.
// usage: node eleventy_test.mjs BREZLIN_CLI
import { join, resolve } from 'node:path';
import Eleventy from '@11ty/eleventy';
import brezlin from 'brezlin/eleventy';
import { report } from '../report.mjs';
import { checkClean, compareWithCli, readsAsPlain, sameBuilds, scratch } from './sites.mjs';

const cli = resolve(process.argv[2]);
const input = join(import.meta.dirname, 'eleventy/src');

async function build(options) {
  const output = join(scratch('eleventy'), '_site');
  const eleventy = new Eleventy(input, output, {
    quietMode: true,
    config: (eleventyConfig) => {
      if (options) eleventyConfig.addPlugin(brezlin, options);
    },
  });
  await eleventy.write();
  return output;
}

const results = [];
const plain = await build(null);
for (const style of ['strong', 'csp']) {
  const built = await build({ style });
  const again = await build({ style });
  results.push({
    name: `eleventy --style ${style}: as brezlin-cli protect, the same twice, nothing for check`,
    problems: [...compareWithCli(cli, plain, built, ['--style', style]), ...sameBuilds(built, again), ...checkClean(cli, built)],
  });
  if (style === 'csp') {
    results.push({
      name: 'eleventy --style csp: the pages read as the plain build in Chromium, under a strict policy',
      problems: await readsAsPlain(plain, built, { 'Content-Security-Policy': "script-src 'self'; style-src 'self'" }),
    });
  } else {
    results.push({ name: `eleventy --style ${style}: the pages read as the plain build in Chromium`, problems: await readsAsPlain(plain, built) });
  }
}
report(results);
