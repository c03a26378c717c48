// The package against brezlin-cli built from the same tree: protect() gives
// the bytes `brezlin-cli protect -` writes for every fixture page in every
// style, as a string, a Buffer and a Uint8Array; `npx brezlin` writes what
// brezlin-cli writes, says it the same way (named brezlin) and exits the
// same for protect, check, snippet, script and stylesheet, over folders,
// files and standard input, and for wrong usage.
// usage: node package_test.mjs BREZLIN_CLI FIXTURES
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Buffer } from 'node:buffer';
import { check, pageFiles, protect, script, snippet, stylesheet } from 'brezlin';
import { report } from '../report.mjs';

const [cli, fixtures] = process.argv.slice(2).map((path) => resolve(path));
const npx = join(import.meta.dirname ?? new URL('.', import.meta.url).pathname, 'node_modules/.bin/brezlin');
const results = [];
const begin = (name) => results.push({ name, problems: [] });
const fail = (what) => results.at(-1).problems.push(what);
const styles = ['strong', 'csp', 'reveal', 'reveal-csp'];

function files(folder) {
  return readdirSync(folder, { recursive: true }).sort().map((name) => join(folder, name))
      .filter((path) => statSync(path).isFile());
}

function run(program, args, input, cwd) {
  const result = spawnSync(program, args, { input, cwd, maxBuffer: 1 << 28 });
  return { status: result.status, out: result.stdout, err: result.stderr.toString() };
}

// What the two programs did, the same once the program's name and the
// folder it worked in are put aside.
function compare(what, native, ours, nativeRoot = '', ourRoot = '') {
  const err = (text, root) => (root ? text.split(root).join('ROOT') : text);
  if (native.status !== ours.status) fail(`${what}: exit status ${ours.status}, brezlin-cli ${native.status}`);
  const nativeOut = err(native.out.toString('latin1'), nativeRoot);
  const ourOut = err(ours.out.toString('latin1'), ourRoot);
  if (nativeOut !== ourOut) fail(`${what}: standard output differs\n--- brezlin-cli\n${nativeOut.slice(0, 600)}\n--- brezlin\n${ourOut.slice(0, 600)}`);
  const nativeErr = err(native.err, nativeRoot).replaceAll('brezlin-cli', 'brezlin');
  const ourErr = err(ours.err, ourRoot);
  if (nativeErr !== ourErr) fail(`${what}: standard error differs\n--- brezlin-cli\n${nativeErr.slice(0, 1200)}\n--- brezlin\n${ourErr.slice(0, 1200)}`);
}

begin('protect() and protect - give brezlin-cli protect - output for every fixture page and style');
const pages = files(fixtures).filter((path) => /\.html?$/i.test(path));
let compared = 0;
for (const page of pages) {
  const bytes = readFileSync(page);
  for (const style of styles) {
    const native = run(cli, ['protect', '--style', style, '-'], bytes);
    const asBuffer = protect(bytes, { style });
    const asArray = protect(new Uint8Array(bytes), { style });
    if (!Buffer.isBuffer(asBuffer.html) || asArray.html instanceof Buffer || !(asArray.html instanceof Uint8Array)) {
      fail(`${page}: the output is not of the input's type`);
    }
    if (native.status === 0) {
      if (!native.out.equals(asBuffer.html)) fail(`${page} --style ${style}: protect() differs from protect -`);
      if (!native.out.equals(Buffer.from(asArray.html))) fail(`${page} --style ${style}: protect(Uint8Array) differs`);
      const text = bytes.toString();
      if (Buffer.from(text).equals(bytes) && protect(text, { style }).html !== native.out.toString()) {
        fail(`${page} --style ${style}: protect(string) differs`);
      }
      const said = native.err.split('\n').filter((line) => / left alone/.test(line)).length;
      if (said !== asBuffer.leftAlone.length) fail(`${page}: ${asBuffer.leftAlone.length} left alone, brezlin-cli lists ${said}`);
    } else if (asBuffer.refused === undefined || !asBuffer.html.equals(bytes)) {
      fail(`${page} --style ${style}: brezlin-cli refused the page, protect() did not pass it on as it came`);
    }
    // The command itself once a page: it starts a process each time.
    if (style === 'strong') compare(`protect - < ${page}`, native, run(npx, ['protect', '-'], bytes));
    ++compared;
  }
}

begin('protect over folders writes the same files and says the same');
// Folders: a copy for each program, compared file by file afterwards.
for (const args of [[], ['--style', 'csp'], ['--style', 'reveal-csp', '--dry-run'], ['--style', 'csp', '--script-url', '/s.js']]) {
  const work = mkdtempSync(join(tmpdir(), 'brezlin-npm-'));
  const [nativeRoot, ourRoot] = [join(work, 'a'), join(work, 'b')];
  cpSync(fixtures, nativeRoot, { recursive: true });
  cpSync(fixtures, ourRoot, { recursive: true });
  compare(`protect ${args.join(' ')} FOLDER`, run(cli, ['protect', ...args, 'site'], null, nativeRoot),
          run(npx, ['protect', ...args, 'site'], null, ourRoot));
  compare(`protect ${args.join(' ')} FOLDERS`, run(cli, ['protect', ...args, nativeRoot], null, work),
          run(npx, ['protect', ...args, ourRoot], null, work), nativeRoot, ourRoot);
  for (const path of files(nativeRoot)) {
    const ours = path.replace(nativeRoot, ourRoot);
    if (!readFileSync(path).equals(readFileSync(ours))) fail(`protect ${args.join(' ')}: ${path.slice(nativeRoot.length)} differs`);
  }
  if (files(nativeRoot).length !== files(ourRoot).length) fail(`protect ${args.join(' ')}: other files were written`);
  rmSync(work, { recursive: true });
}

begin('check says the same over folders, files and standard input');
for (const args of [['check', fixtures], ['check', '--json', fixtures], ['check', join(fixtures, 'site', 'index.html'), join(fixtures, 'nothing-here')],
  ['check', '--strict', '--jobs', '2', join(fixtures, 'check')]]) {
  compare(args.join(' '), run(cli, args), run(npx, args));
}
compare('check - < page', run(cli, ['check', '-'], readFileSync(pages[0])), run(npx, ['check', '-'], readFileSync(pages[0])));

begin('snippet, script and stylesheet write the same');
const addresses = Buffer.from('anna@example.org\r\n\nżaneta@przykład.pl\n\xff@x.org\n', 'latin1');
for (const style of ['classic', 'strong', 'csp', 'reveal', 'reveal-csp']) {
  compare(`snippet --style ${style}`, run(cli, ['snippet', '--style', style, 'anna@example.org']),
          run(npx, ['snippet', '--style', style, 'anna@example.org']));
  compare(`snippet --json --style ${style} < lines`, run(cli, ['snippet', '--json', '--style', style], addresses),
          run(npx, ['snippet', '--json', '--style', style], addresses));
  if (snippet('anna@example.org', { style }) + '\n' !== run(cli, ['snippet', '--style', style, 'anna@example.org']).out.toString()) {
    fail(`snippet() --style ${style} differs`);
  }
}
compare('snippet --label', run(cli, ['snippet', '--style', 'reveal', '--label', 'Mail', 'a@b.org']),
        run(npx, ['snippet', '--style', 'reveal', '--label', 'Mail', 'a@b.org']));
for (const command of ['script', 'stylesheet']) {
  for (const args of [[command], [command, '--style', 'reveal'], [command, '--style=reveal']]) {
    compare(args.join(' '), run(cli, args), run(npx, args));
  }
}
if (script() !== run(cli, ['script']).out.toString() || stylesheet({ reveal: true }) !== run(cli, ['stylesheet', '--style', 'reveal']).out.toString()) {
  fail('script() or stylesheet() differs');
}
if (pageFiles('reveal-csp')['brezlin.js'] !== script({ reveal: true })) fail('pageFiles() differs');

begin('wrong usage is said the same, with status 2');
// Wrong usage: the same message, the same usage after it in spirit (not
// compared: ours says what it cannot do), status 2.
for (const args of [['protect'], ['protect', '--style', 'loud', 'x'], ['protect', '--jobs', '0', 'x'], ['check', '--max-page-size', '3T', 'x'],
  ['protect', '--script-url', 'a b', 'x'], ['protect', '-', 'x'], ['snippet', 'a@b.org', 'c@d.org'], ['frobnicate'], ['check', '--what']]) {
  const native = run(cli, args);
  const ours = run(npx, args);
  const first = (text) => text.split('\n')[0].replace('brezlin-cli', 'brezlin');
  if (native.status !== ours.status || first(native.err) !== first(ours.err)) {
    fail(`${args.join(' ')}: "${first(ours.err)}" (${ours.status}), brezlin-cli "${first(native.err)}" (${native.status})`);
  }
}

begin('check() reports what brezlin-cli check reports');
// check(): the findings brezlin-cli check reports.
const findings = check('<p>Write to anna&#64;example.org</p>');
if (findings.length !== 1 || findings[0].address !== 'anna@example.org' || !findings[0].foundBy.includes('references')) {
  fail(`check() found ${JSON.stringify(findings)}`);
}
if (check('var a = "anna@example.org";', { kind: 'app.js' }).some((f) => f.foundBy.includes('tag-stripped'))) {
  fail('check() read a script as a page');
}
if (check(protect('<p>anna@example.org</p>').html).length !== 0) fail('check() finds the address in a protected page');

console.log(`${compared} page and style pairs compared with protect -`);
report(results);
