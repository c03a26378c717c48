// The rehype plugin: each Markdown file's fragment, made with it, is
// `brezlin-cli protect -` of the fragment made without it, the same on a
// second run, with the addresses left alone as the file's warnings; the
// pages a template makes of the fragments hold nothing for `brezlin-cli
// check`, and read in Chromium as those made of the plain fragments.
// usage: node rehype_test.mjs BREZLIN_CLI
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import rehypeStringify from 'rehype-stringify';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import rehypeBrezlin from 'brezlin/rehype';
import { report } from '../report.mjs';
import { checkClean, readsAsPlain, sameBuilds, scratch } from './sites.mjs';

const cli = resolve(process.argv[2]);
const source = join(import.meta.dirname, 'rehype');

async function site(options) {
  const folder = scratch('rehype');
  const data = {};
  for (const name of readdirSync(source).filter((n) => n.endsWith('.md')).sort()) {
    let processor = unified().use(remarkParse).use(remarkRehype);
    if (options) processor = processor.use(rehypeBrezlin, options);
    const file = await processor.use(rehypeStringify, { allowDangerousHtml: true }).process(readFileSync(join(source, name)));
    const page = name.replace(/\.md$/, '.html');
    data[page] = { fragment: String(file), brezlin: file.data.brezlin, messages: file.messages };
    writeFileSync(join(folder, page), `<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>${page}</title></head>\n<body>\n${file}</body></html>\n`);
    for (const [url, text] of Object.entries(file.data.brezlin?.files ?? {})) {
      mkdirSync(join(folder, url, '..'), { recursive: true });
      writeFileSync(join(folder, url), text);
    }
  }
  return { folder, data };
}

const results = [];
const plain = await site(null);
for (const style of ['strong', 'csp']) {
  const built = await site({ style });
  const again = await site({ style });
  const problems = [];
  for (const [page, { fragment, brezlin, messages }] of Object.entries(built.data)) {
    const expected = spawnSync(cli, ['protect', '--style', style, '-'], { input: plain.data[page].fragment });
    if (expected.stdout.toString() !== fragment) problems.push(`${page}: not brezlin-cli protect -'s fragment`);
    const leftAlone = expected.stderr.toString().split('\n').filter((l) => l.includes(' left alone')).length;
    if (messages.length !== leftAlone || brezlin.leftAlone.length !== leftAlone) {
      problems.push(`${page}: ${messages.length} warnings, brezlin-cli lists ${leftAlone} addresses left alone`);
    }
  }
  problems.push(...sameBuilds(built.folder, again.folder), ...checkClean(cli, built.folder));
  results.push({ name: `rehype --style ${style}: each fragment as brezlin-cli protect -, the same twice, nothing for check`, problems });
  results.push({
    name: `rehype --style ${style}: the pages read as the plain ones in Chromium`,
    problems: await readsAsPlain(plain.folder, built.folder,
      style === 'csp' ? { 'Content-Security-Policy': "script-src 'self'; style-src 'self'" } : {}),
  });
}
report(results);
