// The Astro integration: a tiny static site built with it is, page for
// page, `brezlin-cli protect` of the same site built without it; a second
// build gives the same bytes; `brezlin-cli check` finds nothing in it; in
// Chromium its pages read as the plain build's. The middleware for server
// output protects an HTML response as protect - does, with its charset and
// policy, and passes other responses on.
// usage: node astro_test.mjs BREZLIN_CLI
import { spawnSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { build } from 'astro';
import brezlin, { createMiddleware } from 'brezlin/astro';
import { report } from '../report.mjs';
import { checkClean, compareWithCli, readsAsPlain, sameBuilds, scratch } from './sites.mjs';

const cli = resolve(process.argv[2]);
const root = join(import.meta.dirname, 'astro');
process.env.ASTRO_TELEMETRY_DISABLED = '1';
// Astro puts its build's server chunks beside the working folder: there, they find the packages.
process.chdir(root);

async function site(options) {
  const outDir = join(scratch('astro'), 'dist');
  await build({
    root, outDir, logLevel: 'error', devToolbar: { enabled: false },
    integrations: options ? [brezlin(options)] : [],
  });
  return outDir;
}

const results = [];
const plain = await site(null);
const built = await site({ style: 'csp' });
const again = await site({ style: 'csp' });
results.push({
  name: 'astro --style csp: as brezlin-cli protect, the same twice, nothing for check',
  problems: [...compareWithCli(cli, plain, built, ['--style', 'csp']), ...sameBuilds(built, again), ...checkClean(cli, built)],
});
results.push({
  name: 'astro --style csp: the pages read as the plain build in Chromium, under a strict policy',
  problems: await readsAsPlain(plain, built, { 'Content-Security-Policy': "script-src 'self'; style-src 'self'" }),
});

const problems = [];
const page = '<!doctype html><title>x</title><p>Mail anna@example.org</p>';
const middleware = createMiddleware({ style: 'strong' });
const expected = spawnSync(cli, ['protect', '-'], { input: page }).stdout.toString();
const answer = await middleware({ isPrerendered: false, url: new URL('http://x/') },
  async () => new Response(page, { headers: { 'content-type': 'text/html; charset=utf-8', 'content-length': String(page.length) } }));
if (await answer.text() !== expected) problems.push('an HTML response is not protect -\'s output');
if (answer.headers.has('content-length')) problems.push('the old Content-Length was kept');
const json = await middleware({ isPrerendered: false }, async () => new Response('{"a": "anna@example.org"}', { headers: { 'content-type': 'application/json' } }));
if (await json.text() !== '{"a": "anna@example.org"}') problems.push('a JSON response was changed');
const prerendered = await middleware({ isPrerendered: true }, async () => new Response(page, { headers: { 'content-type': 'text/html' } }));
if (await prerendered.text() !== page) problems.push('a prerendered page was changed by the middleware (the build protects it)');
results.push({ name: 'astro middleware protects HTML responses rendered on demand', problems });
report(results);
