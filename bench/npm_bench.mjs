// The npm package against brezlin-cli on the same pages in the same run:
// protect (as --dry-run, so both leave the pages as they are) and check
// over each folder, on one core, each command's best of three runs, with
// the throughput of the package's protect() and check() in the process;
// the ratio is the package's speed over the native program's (1 = as fast;
// "whole": the whole-page protect npx brezlin uses on files).
// Then the package's size, as npm ships it and unpacked.
// usage: node bench/npm_bench.mjs BREZLIN_CLI PACKAGE_TARBALL FOLDER...
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const [cli, tarball, ...folders] = process.argv.slice(2).map((p) => resolve(p));
const unpacked = mkdtempSync(join(tmpdir(), 'brezlin-npm-bench-'));
execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
const packageRoot = join(unpacked, 'package');
const npx = join(packageRoot, 'bin/brezlin.js');
const { check, protect, protectFileBytes } = await import(join(packageRoot, 'lib/index.js'));

function best(run) {
  let fastest = Infinity;
  for (let i = 0; i < 3; ++i) {
    const start = process.hrtime.bigint();
    run();
    fastest = Math.min(fastest, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return fastest;
}

function pages(folder) {
  return readdirSync(folder, { recursive: true }).map((n) => join(folder, n))
      .filter((p) => /\.html?$/i.test(p) && statSync(p).isFile());
}

const rows = [];
for (const folder of folders) {
  const files = pages(folder).map((p) => readFileSync(p));
  const megabytes = files.reduce((sum, b) => sum + b.length, 0) / 1e6;
  const command = (program, args) => () => spawnSync(program, args, { stdio: 'ignore' });
  for (const [name, args] of [['protect', ['protect', '--dry-run', '--jobs', '1', folder]], ['check', ['check', '--jobs', '1', folder]]]) {
    const native = best(command(cli, args));
    const ours = best(command(process.execPath, [npx, ...args]));
    // protect() goes through the stream as `protect -` does; npx brezlin
    // protects a file whole, as brezlin-cli does.
    const api = best(() => {
      for (const bytes of files) (name === 'protect' ? protect : check)(bytes);
    });
    const whole = name === 'protect' ? best(() => {
      for (const bytes of files) protectFileBytes(bytes);
    }) : api;
    rows.push({ folder, pages: files.length, MB: megabytes.toFixed(1), command: name,
      'native s': native.toFixed(2), 'npx s': ours.toFixed(2), 'ratio npx': (native / ours).toFixed(2),
      'API MB/s': (megabytes / api).toFixed(1), 'native MB/s': (megabytes / native).toFixed(1), 'ratio API': (native / api).toFixed(2),
      'ratio whole': (native / whole).toFixed(2) });
  }
}
console.table(rows);
const wasm = readFileSync(join(packageRoot, 'lib/brezlin-wasm.wasm'));
const sizes = {
  'tarball (gzipped, as npm ships it)': statSync(tarball).size,
  'unpacked': readdirSync(packageRoot, { recursive: true }).map((n) => join(packageRoot, n))
      .filter((p) => statSync(p).isFile()).reduce((sum, p) => sum + statSync(p).size, 0),
  'brezlin-wasm.wasm': wasm.length,
  'brezlin-wasm.wasm gzipped': gzipSync(wasm, { level: 9 }).length,
};
for (const [what, bytes] of Object.entries(sizes)) console.log(`${what}: ${(bytes / 1024).toFixed(0)} KiB`);
rmSync(unpacked, { recursive: true });
