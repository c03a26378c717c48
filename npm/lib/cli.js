// `npx brezlin`: brezlin-cli's commands, options, messages and exit
// statuses, run on the package's WebAssembly module.
import { Buffer } from 'node:buffer';
import { statSync } from 'node:fs';
import { readFile as readFileAsync } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import {
  checkBytes, kindOfName, otherStyle, protectBytes, protectFileBytes, script, snippetBytes, snippetStyles, styles, stylesheet, urlProblem,
} from './index.js';
import { failsRun, linksNotFollowed, listFiles, readFile, replaceFile, tooLarge } from './files.js';

export const kProgram = 'brezlin';

const kUsage = `Usage: brezlin snippet [--style classic|strong|csp|reveal|reveal-csp] [--label TEXT]
                       [--json] [--] [ADDRESS]
       brezlin script [--style reveal]
       brezlin stylesheet [--style reveal]
       brezlin protect [--style strong|csp|reveal|reveal-csp] [--script-url URL]
                       [--stylesheet-url URL] [--dry-run] [--strict]
                       [--jobs N] [--max-page-size SIZE] PATH...
       brezlin check [--json] [--strict] [--jobs N] [--max-page-size SIZE]
                     [--] PATH...
       brezlin --help | --version

The commands, options, output and exit statuses of brezlin-cli, run by
Node.js on the same code compiled to WebAssembly; see brezlin-cli --help or
the README for each. Unlike brezlin-cli, this one:
  - works on one file at a time: --jobs is taken and checked, and ignored;
  - replaces a page through a temporary file beside it renamed over it, with
    the page's mode bits, and its owner and group where it may set them;
    POSIX ACLs and other extended attributes are not carried over;
  - walks folders by path, not a folder descriptor at a time, so a folder
    swapped for a symbolic link while it works is not noticed, and a path
    longer than the system allows cannot be reached;
  - takes file names as Node.js gives them: a name that is not UTF-8 is not
    named byte for byte in its messages;
  - reads standard input whole before it writes;
  - does not read precompressed copies (page.html.gz, page.html.br): check
    does not report what they hold, and protect neither compresses them
    again from the page it wrote nor lists them, so a server may go on
    sending the page as it was: compress them again after protect.

snippet  writes an HTML snippet that shows ADDRESS as a mail link (without
         ADDRESS: one per line of standard input)
script   writes the script csp snippets need: <script src="/brezlin.js">
stylesheet  writes their stylesheet: <link rel="stylesheet" href="/brezlin.css">
protect  rewrites HTML pages in place (PATH: a page, a folder, or - for
         standard input to standard output) so that their addresses work in
         browsers but not for harvesters
check    reports every address a harvester could read in the files under
         each PATH, as path:line:column: address (found by: READER, ...)
protect and check end a run over PATHs with a summary on standard error.

Exit status: 0 all written, 1 an address was refused or a file could not be
read or written, 2 wrong usage.
For check: 0 nothing found, 1 an address was found, 2 wrong usage, 3 a file
could not be read (with --strict, or a link was not followed) or the output
not written.
`;

const kExitOk = 0;
const kExitRefused = 1;
const kExitUsage = 2;
const kExitUnreadable = 3;
const kDefaultMaxPageSize = 256 * 2 ** 20;
const kLargestMaxPageSize = 2 ** 30;
const kMostJobs = 1024;
const kScriptName = 'brezlin.js';
const kStylesheetName = 'brezlin.css';

const encoder = new TextEncoder();
const hex = '0123456789abcdef';

// The length of the UTF-8 sequence at `i`, or 0 when it is ill-formed.
function sequenceLength(bytes, i) {
  const b = bytes[i];
  if (b < 0x80) return 1;
  let length;
  let low = 0x80;
  let high = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) length = 2;
  else if (b >= 0xe0 && b <= 0xef) {
    length = 3;
    if (b === 0xe0) low = 0xa0;
    if (b === 0xed) high = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    length = 4;
    if (b === 0xf0) low = 0x90;
    if (b === 0xf4) high = 0x8f;
  } else return 0;
  if (i + length > bytes.length) return 0;
  if (bytes[i + 1] < low || bytes[i + 1] > high) return 0;
  for (let k = 2; k < length; ++k) if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return 0;
  return length;
}

function codePointAt(bytes, i, length) {
  if (length === 1) return bytes[i];
  let value = bytes[i] & (0xff >> (length + 1));
  for (let k = 1; k < length; ++k) value = (value << 6) | (bytes[i + k] & 0x3f);
  return value;
}

// Controls (C0, DEL, C1) and bytes that are not UTF-8 as \xNN, a backslash
// as \\, so no name or address can start a line of its own or steer a terminal.
export function printable(text) {
  const bytes = typeof text === 'string' ? encoder.encode(text) : text;
  const out = [];
  for (let i = 0; i < bytes.length;) {
    const length = sequenceLength(bytes, i);
    const point = length > 0 ? codePointAt(bytes, i, length) : -1;
    if (length === 0 || point < 0x20 || (point >= 0x7f && point < 0xa0)) {
      for (let k = 0; k < Math.max(length, 1); ++k) {
        out.push(0x5c, 0x78, hex.charCodeAt(bytes[i + k] >> 4), hex.charCodeAt(bytes[i + k] & 15));
      }
      i += Math.max(length, 1);
    } else if (point === 0x5c) {
      out.push(0x5c, 0x5c);
      i += 1;
    } else {
      for (let k = 0; k < length; ++k) out.push(bytes[i + k]);
      i += length;
    }
  }
  return Buffer.from(out).toString();
}

function jsonString(bytes) {
  let out = '"';
  const plain = [];
  const flush = () => {
    out += Buffer.from(plain).toString();
    plain.length = 0;
  };
  const escape = (unit) => `\\u${unit.toString(16).padStart(4, '0')}`;
  for (let i = 0; i < bytes.length;) {
    const length = sequenceLength(bytes, i);
    if (length === 0) {
      flush();
      out += escape(0xdc00 | bytes[i]);
      i += 1;
      continue;
    }
    for (let k = 0; k < length; ++k) {
      const c = bytes[i + k];
      const named = { 0x22: '\\"', 0x5c: '\\\\', 0x0a: '\\n', 0x0d: '\\r', 0x09: '\\t' }[c];
      if (named || c < 0x20) {
        flush();
        out += named ?? escape(c);
      } else {
        plain.push(c);
      }
    }
    i += length;
  }
  flush();
  return `${out}"`;
}

class UsageError extends Error {}

function isOption(arg, name) {
  return arg.startsWith(name) && (arg.length === name.length || arg[name.length] === '=');
}

// The value of `--name VALUE` or `--name=VALUE` at args[state.i], or undefined.
function optionValue(args, state, name) {
  const arg = args[state.i];
  if (arg.length > name.length) return arg.slice(name.length + 1);
  if (state.i + 1 < args.length) return args[++state.i];
  return undefined;
}

function jobsValue(args, state) {
  const value = optionValue(args, state, '--jobs');
  if (value !== undefined && /^[0-9]+$/.test(value)) {
    const jobs = Number(value);
    if (jobs > 0 && jobs <= kMostJobs) return jobs;
  }
  throw new UsageError(value !== undefined
    ? `--jobs takes a number of threads from 1 to ${kMostJobs}, not '${printable(value)}'`
    : '--jobs needs a value: a number of threads');
}

function maxPageSizeValue(args, state) {
  const value = optionValue(args, state, '--max-page-size');
  const match = value?.match(/^([0-9]+)([KMG]?)$/);
  if (match) {
    const size = Number(match[1]) * 2 ** { '': 0, K: 10, M: 20, G: 30 }[match[2]];
    if (size > 0 && size <= kLargestMaxPageSize) return size;
  }
  throw new UsageError(value !== undefined
    ? `--max-page-size takes a size up to 1G in bytes, or with K, M or G, not '${printable(value)}'`
    : '--max-page-size needs a value: a size such as 512M');
}

// The files check reads in folders, and how it reads each.
function isSiteFileName(name) {
  return /\.(html?|js|css|json|xml|txt|md|svg|xhtml|shtml|rss|atom|vcf|ics|csv|webmanifest)$/i.test(name);
}

function notRewrittenExtension(name) {
  if (/\.html?$/i.test(name) || !isSiteFileName(name)) return '';
  return name.slice(name.lastIndexOf('.')).toLowerCase();
}

const partlyRead = (refused) => `read without the tag-stripped reading and without its opt-outs: ${refused}`;

function position(path, line, column) {
  return `${printable(path)}:${line}:${column}: `;
}

function isOwnFile(bytes) {
  const text = Buffer.from(bytes).toString('latin1');
  return [script(), script({ reveal: true }), stylesheet(), stylesheet({ reveal: true })].some((own) => {
    const end = own.indexOf('\n');
    const first = Buffer.from(end < 0 ? own : own.slice(0, end + 1)).toString('latin1');
    return text.startsWith(first);
  });
}

async function readStandardInput(io, maxSize) {
  const chunks = [];
  let size = 0;
  for await (const chunk of io.stdin) {
    size += chunk.length;
    if (size > maxSize) return { why: `standard input: ${tooLarge(maxSize)}; stopped reading there` };
    chunks.push(chunk);
  }
  return { bytes: Buffer.concat(chunks) };
}

// --- snippet, script, stylesheet

async function runSnippet(args, io) {
  let style = 'classic';
  let json = false;
  let label;
  let address;
  let ended = false;
  for (const state = { i: 0 }; state.i < args.length; ++state.i) {
    const arg = args[state.i];
    if (!ended && arg === '--') ended = true;
    else if (!ended && arg === '--json') json = true;
    else if (!ended && isOption(arg, '--style')) {
      const name = optionValue(args, state, '--style');
      if (name === undefined) throw new UsageError('--style needs a value: classic, strong, csp, reveal or reveal-csp');
      if (!snippetStyles.includes(name)) {
        throw new UsageError(`unknown style '${name}': use classic, strong, csp, reveal or reveal-csp`);
      }
      style = name;
    } else if (!ended && isOption(arg, '--label')) {
      const value = optionValue(args, state, '--label');
      if (!value) throw new UsageError('--label needs a text in UTF-8');
      label = Buffer.from(value);
    } else if (!ended && arg.length > 1 && arg[0] === '-') {
      throw new UsageError(`unknown option '${arg}'`);
    } else if (address !== undefined) {
      throw new UsageError('only one ADDRESS may be given; for more, use standard input');
    } else {
      address = arg;
    }
  }
  const write = (bytes) => {
    if (!json) {
      io.stdout(Buffer.concat([snippetBytes(bytes, style, label), Buffer.from('\n')]));
      return;
    }
    io.stdout(`{"address": ${jsonString(bytes)}, "snippet": ${jsonString(snippetBytes(bytes, style, label))}}\n`);
  };
  const refusal = (bytes) => {
    if (bytes.length === 0) return 'empty address';
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return 'not valid UTF-8';
    }
    return undefined;
  };
  let refused = false;
  if (address !== undefined) {
    const bytes = Buffer.from(address);
    const why = refusal(bytes);
    if (why) {
      io.stderr(`${kProgram}: ${why}\n`);
      refused = true;
    } else {
      write(bytes);
    }
  } else {
    const input = await readStandardInput(io, Infinity);
    let bytes = input.bytes;
    if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) bytes = bytes.subarray(3);
    const lines = [];
    for (let start = 0; start < bytes.length;) {
      let end = bytes.indexOf(0x0a, start);
      if (end < 0) end = bytes.length;
      lines.push(bytes.subarray(start, end));
      start = end + 1;
    }
    lines.forEach((line, index) => {
      if (line.length > 0 && line[line.length - 1] === 0x0d) line = line.subarray(0, line.length - 1);
      const why = refusal(line);
      if (why) {
        io.stderr(`${kProgram}: line ${index + 1}: ${why}, skipped\n`);
        refused = true;
      } else {
        write(line);
      }
    });
  }
  return refused ? kExitRefused : kExitOk;
}

function runStaticFile(command, args, io) {
  let reveal = false;
  if ((args.length === 1 || args.length === 2) && isOption(args[0], '--style')) {
    const state = { i: 0 };
    if (optionValue(args, state, '--style') === 'reveal' && state.i + 1 === args.length) {
      reveal = true;
      args = [];
    }
  }
  if (args.length > 0) throw new UsageError(`${command} takes no arguments but --style reveal`);
  io.stdout(command === 'script' ? script({ reveal }) : stylesheet({ reveal }));
  return kExitOk;
}

// --- check

function leakLine(path, leak, json) {
  if (json) {
    return `{"path": ${jsonString(Buffer.from(path))}, "line": ${leak.line}, "column": ${leak.column}, "address": ${
      jsonString(leak.addressBytes)}, "found_by": [${leak.foundBy.map((r) => `"${r}"`).join(', ')}]}\n`;
  }
  return `${position(path, leak.line, leak.column)}${printable(leak.addressBytes)} (found by: ${leak.foundBy.join(', ')})\n`;
}

async function runCheck(args, io) {
  const options = { json: false, strict: false, maxPageSize: kDefaultMaxPageSize, paths: [] };
  let ended = false;
  for (const state = { i: 0 }; state.i < args.length; ++state.i) {
    const arg = args[state.i];
    if (!ended && arg === '--') ended = true;
    else if (!ended && arg === '--json') options.json = true;
    else if (!ended && arg === '--strict') options.strict = true;
    else if (!ended && isOption(arg, '--jobs')) jobsValue(args, state);
    else if (!ended && isOption(arg, '--max-page-size')) options.maxPageSize = maxPageSizeValue(args, state);
    else if (!ended && arg.length > 1 && arg[0] === '-') throw new UsageError(`unknown option '${arg}'`);
    else options.paths.push(arg);
  }
  if (options.paths.length === 0) throw new UsageError('check needs a PATH, or - for standard input');
  if (options.paths.length > 1 && options.paths.includes('-')) {
    throw new UsageError('- (standard input) cannot be given together with other paths');
  }
  let found = false;
  let unread = false;
  let files = 0;
  let withAddresses = 0;
  let addresses = 0;
  let problems = 0;
  let inPart = 0;
  const reportProblem = (path, why, fails = true) => {
    io.stderr(`${kProgram}: ${printable(path)}: ${why}\n`);
    unread = unread || fails;
  };
  const report = (path, result) => {
    if (result.problem !== undefined) {
      reportProblem(path, result.problem);
      ++problems;
    } else {
      ++files;
    }
    if (result.refused) {
      io.stderr(`${kProgram}: ${printable(path)}: ${partlyRead(result.refused)}\n`);
      ++inPart;
    }
    const findings = result.findings ?? [];
    if (findings.length > 0) io.stdout(findings.map((leak) => leakLine(path, leak, options.json)).join(''));
    if (findings.length > 0) ++withAddresses;
    addresses += findings.length;
    found = found || findings.length > 0;
  };
  if (options.paths[0] === '-') {
    const input = await readStandardInput(io, options.maxPageSize).catch(() => ({ why: 'cannot read standard input' }));
    if (input.why) {
      io.stderr(`${kProgram}: ${input.why}\n`);
      return kExitUnreadable;
    }
    report('-', checkBytes(input.bytes, 'html'));
  } else {
    const list = listFiles(options.paths, isSiteFileName);
    for (const problem of list.problems) {
      reportProblem(problem.path, problem.why, failsRun(problem, options.strict));
      if (problem.kind === 'unread') ++problems;
    }
    for (const file of list.files) {
      const contents = readFile(file.path, options.maxPageSize);
      if (contents.error !== undefined) {
        report(file.path, { problem: contents.error });
        continue;
      }
      const name = file.path.slice(Math.max(file.path.lastIndexOf('/'), file.path.lastIndexOf('\\')) + 1);
      report(file.path, checkBytes(contents.bytes, kindOfName(name)));
    }
    let line = `${kProgram}: check: ${files} file${files === 1 ? '' : 's'} read, ${withAddresses} with addresses (${
      addresses} address${addresses === 1 ? ')' : 'es)'}`;
    if (inPart > 0) line += `; ${inPart} read in part`;
    if (problems > 0) line += `; ${problems} could not be read`;
    io.stderr(`${line}${linksNotFollowed(list.problems)}\n`);
  }
  if (unread) return kExitUnreadable;
  return found ? kExitRefused : kExitOk;
}

// --- protect

function parseProtect(args) {
  const options = {
    style: 'strong', scriptUrl: undefined, stylesheetUrl: undefined, dryRun: false, strict: false,
    maxPageSize: kDefaultMaxPageSize, paths: [],
  };
  let ended = false;
  for (const state = { i: 0 }; state.i < args.length; ++state.i) {
    const arg = args[state.i];
    if (ended || arg === '-' || !arg.startsWith('-')) options.paths.push(arg);
    else if (arg === '--') ended = true;
    else if (arg === '--dry-run') options.dryRun = true;
    else if (arg === '--strict') options.strict = true;
    else if (isOption(arg, '--style')) {
      const name = optionValue(args, state, '--style');
      if (!styles.includes(name)) {
        throw new UsageError(name !== undefined
          ? `protect takes --style strong, csp, reveal or reveal-csp, not '${name}'`
          : '--style needs a value: strong, csp, reveal or reveal-csp');
      }
      options.style = name;
    } else if (isOption(arg, '--script-url') || isOption(arg, '--stylesheet-url')) {
      const name = isOption(arg, '--script-url') ? '--script-url' : '--stylesheet-url';
      const url = optionValue(args, state, name);
      if (url === undefined) throw new UsageError(`${name} needs a value`);
      const problem = urlProblem(url);
      if (problem) throw new UsageError(problem);
      options[name === '--script-url' ? 'scriptUrl' : 'stylesheetUrl'] = url;
    } else if (isOption(arg, '--jobs')) jobsValue(args, state);
    else if (isOption(arg, '--max-page-size')) options.maxPageSize = maxPageSizeValue(args, state);
    else throw new UsageError(`unknown option '${arg}'`);
  }
  if (options.paths.length === 0) {
    throw new UsageError('protect needs a PATH: an HTML file, a folder, or - for standard input');
  }
  if (options.paths.length > 1 && options.paths.includes('-')) {
    throw new UsageError('- (standard input) cannot be given together with other paths');
  }
  return options;
}

function newReport() {
  return {
    out: '', err: '', failed: false, outcome: 'unchanged', leftAlone: 0, linksFiles: false, extension: '',
    // Left for being protected in the style of the files it links: they may not be replaced.
    otherLinkedStyle: false,
  };
}

function problemIn(report, path, why) {
  report.err += `${kProgram}: ${printable(path)}: ${why}\n`;
  report.failed = true;
  report.outcome = 'problem';
}

function listFindings(path, result, dryRun, report) {
  for (const finding of result.findings) {
    const line = position(path, finding.line, finding.column) + printable(finding.addressBytes);
    if (finding.reason !== undefined) {
      const moved = finding.written.line !== finding.line || finding.written.column !== finding.column;
      const there = !dryRun && result.changed && moved
        ? ` (in the written page: ${finding.written.line}:${finding.written.column})` : '';
      report.err += `${line} ${finding.reason}${there}\n`;
      ++report.leftAlone;
    } else if (dryRun) {
      report.out += `${line}\n`;
    }
  }
}

function leavePage(path, bytes, why, report) {
  problemIn(report, path, why);
  for (const leak of checkBytes(bytes, 'html').findings) {
    report.err += `${position(path, leak.line, leak.column)}${printable(leak.addressBytes)} left alone: the page is left as it is\n`;
    ++report.leftAlone;
  }
}

// Standard input goes through the stream as `protect -` does; a file is
// protected whole, as brezlin-cli protects files.
function protectPage(path, bytes, protectOptions, dryRun, report) {
  const result = (path === '-' ? protectBytes : protectFileBytes)(bytes, protectOptions);
  if (result.refused !== undefined) {
    leavePage(path, bytes, result.refused, report);
    return result;
  }
  listFindings(path, result, dryRun, report);
  report.outcome = result.changed ? 'changed' : 'unchanged';
  report.linksFiles = result.linksFiles && result.changed;
  return result;
}

function sayWhatPagesNeed(urls, who, io) {
  for (const [url, command] of [[urls.scriptUrl, 'script'], [urls.stylesheetUrl, 'stylesheet']]) {
    if (!url) continue;
    io.stderr(`${kProgram}: ${who} ask${who === '-' ? 's' : ''} for ${printable(url)}: not written by protect; put the output of '${
      kProgram} ${command}' there\n`);
  }
}

async function protectStandardInput(options, io) {
  const input = await readStandardInput(io, options.maxPageSize).catch(() => ({ why: 'cannot read standard input' }));
  if (input.why) {
    io.stderr(`${kProgram}: ${input.why}\n`);
    return kExitRefused;
  }
  const report = newReport();
  const urls = { scriptUrl: options.scriptUrl ?? `/${kScriptName}`, stylesheetUrl: options.stylesheetUrl ?? `/${kStylesheetName}` };
  const result = protectPage('-', input.bytes, { style: options.style, ...urls }, options.dryRun, report);
  if (options.dryRun) io.stdout(report.out);
  else if (!report.failed) io.stdout(result.output);
  io.stderr(report.err);
  if (report.linksFiles) sayWhatPagesNeed(urls, '-', io);
  return report.failed ? kExitRefused : kExitOk;
}

function isFolder(path) {
  try {
    return statSync(path).isDirectory();
  } catch {
    return false;
  }
}

// Where the pages under `root` find our files: the root of a folder given, beside a page given.
function filesPlace(root) {
  return isFolder(root) ? root : dirname(root);
}

function ownFileProblem(file) {
  const current = readFile(file, kDefaultMaxPageSize, true);
  if (current.missing) return '';
  if (current.error !== undefined) return `${current.error}: not written`;
  if (!isOwnFile(current.bytes)) return "a file of the site's own, not protect's: not replaced";
  return '';
}

// The style of the script of ours at `file` (brezlin.js), if one stands there.
function linkedStyle(file) {
  const current = readFile(file, kDefaultMaxPageSize, true);
  if (current.error !== undefined) return undefined;
  const text = Buffer.from(current.bytes).toString('latin1');
  for (const [own, style] of [[script(), 'csp'], [script({ reveal: true }), 'reveal-csp']]) {
    if (text.startsWith(Buffer.from(own.slice(0, own.indexOf('\n') + 1)).toString('latin1'))) return style;
  }
  return undefined;
}

function writeOwnFile(file, text, options, report) {
  const bytes = Buffer.from(text);
  const current = readFile(file, kDefaultMaxPageSize, true);
  if (current.error === undefined && Buffer.compare(current.bytes, bytes) === 0) return;
  if (current.error !== undefined && !current.missing) {
    problemIn(report, file, `${current.error}: not written`);
  } else if (current.error === undefined && !isOwnFile(current.bytes)) {
    problemIn(report, file, "a file of the site's own, not protect's: not replaced");
  } else if (options.dryRun) {
    report.out += `${printable(file)}: would be written\n`;
  } else {
    const failure = replaceFile(file, bytes, current.error === undefined ? current : { missing: true });
    if (failure) {
      problemIn(report, file, failure.notOurs ? failure.why
        : failure.changed ? 'changed while being written' : `cannot write: ${failure.why}`);
    }
  }
}

function protectFile(file, options, blocked, linkedStyles) {
  const report = newReport();
  const name = file.path.slice(Math.max(file.path.lastIndexOf('/'), file.path.lastIndexOf('\\')) + 1);
  const extension = notRewrittenExtension(name);
  const contents = readFile(file.path, options.maxPageSize);
  if (contents.error !== undefined) {
    if (extension) {
      report.err += `${kProgram}: ${printable(file.path)}: ${contents.error}: not read, and not a page protect rewrites (${extension})\n`;
      report.outcome = 'notRewritten';
      report.extension = extension;
    } else {
      problemIn(report, file.path, contents.error);
    }
    return report;
  }
  if (extension) {
    report.outcome = 'notRewritten';
    report.extension = extension;
    const { findings, refused } = checkBytes(contents.bytes, kindOfName(name));
    for (const leak of findings) {
      report.err += `${position(file.path, leak.line, leak.column)}${printable(leak.addressBytes)} left alone: not a page protect rewrites (${extension})\n`;
      ++report.leftAlone;
    }
    if (refused) report.err += `${kProgram}: ${printable(file.path)}: ${partlyRead(refused)}\n`;
    return report;
  }
  const up = '../'.repeat(Math.max(file.way.length - 1, 0));
  const protectOptions = {
    style: options.style,
    scriptUrl: options.scriptUrl ?? up + kScriptName,
    stylesheetUrl: options.stylesheetUrl ?? up + kStylesheetName,
  };
  // Undoing an earlier run's edits cannot give back every page as it was: a
  // page in another style is left, not rewritten into this one.
  const linked = linkedStyles[file.root];
  const present = otherStyle(contents.bytes, protectOptions, linked);
  if (present !== undefined) {
    leavePage(file.path, contents.bytes, `protected in the ${present} style, not ${options.style}: left as it is; protect the page as it was before protect, or keep --style ${
      present.includes(' ') ? 'csp' : present}`, report);
    report.otherLinkedStyle = linked !== undefined && present === linked;
    return report;
  }
  const result = protectPage(file.path, contents.bytes, protectOptions, options.dryRun, report);
  if (!result.changed || result.refused !== undefined) return report;
  if (blocked[file.root] && report.linksFiles) {
    const left = newReport();
    leavePage(file.path, contents.bytes, `would ask for ${printable(blocked[file.root].file)}, which protect may not write`, left);
    return left;
  }
  if (contents.info.nlink > 1) {
    problemIn(report, file.path, `has ${contents.info.nlink} hard links: left as it is, since a new file under this name would leave the address under the others`);
    return report;
  }
  if (options.dryRun) return report;
  const failure = replaceFile(file.path, Buffer.from(result.output.buffer, result.output.byteOffset, result.output.length), contents);
  if (failure) {
    problemIn(report, file.path, failure.notOurs ? failure.why
      : failure.changed ? 'changed while being protected' : `cannot write: ${failure.why}`);
  }
  return report;
}

function summaryLine(summary, dryRun, links) {
  const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;
  let line = `${kProgram}: protect: ${count(summary.changed, 'page', 'pages')}${dryRun ? ' would change, ' : ' changed, '}${summary.unchanged} unchanged`;
  const kinds = [...summary.notRewritten.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  const others = kinds.reduce((sum, [, n]) => sum + n, 0);
  if (others > 0) line += `; ${count(others, 'file', 'files')} not rewritten (${kinds.map(([e, n]) => `${e} ${n}`).join(', ')})`;
  line += `; ${count(summary.leftAlone, 'address', 'addresses')} left alone`;
  if (summary.problems > 0) line += `; ${count(summary.problems, 'file', 'files')} with a problem`;
  return `${line}${links}\n`;
}

// Protects the pages under `paths` as `brezlin-cli protect PATH...` does;
// `options`: {style, scriptUrl, stylesheetUrl, dryRun, strict, maxPageSize}.
export function protectPaths(paths, options, io) {
  options = { style: 'strong', maxPageSize: kDefaultMaxPageSize, ...options };
  const list = listFiles(paths, isSiteFileName);
  const blocked = paths.map((root) => {
    for (const [name, given] of [[kScriptName, options.scriptUrl], [kStylesheetName, options.stylesheetUrl]]) {
      if (given !== undefined) continue;
      const file = join(filesPlace(root), name);
      const why = ownFileProblem(file);
      if (why) return { file, why };
    }
    return undefined;
  });
  const linkedStyles = paths.map((root) => (options.scriptUrl === undefined ? linkedStyle(join(filesPlace(root), kScriptName)) : undefined));
  let failed = false;
  const summary = { changed: 0, unchanged: 0, notRewritten: new Map(), leftAlone: 0, problems: 0 };
  const add = (report) => {
    summary.leftAlone += report.leftAlone;
    if (report.outcome === 'notRewritten') {
      summary.notRewritten.set(report.extension, (summary.notRewritten.get(report.extension) ?? 0) + 1);
    } else {
      summary[report.outcome === 'problem' ? 'problems' : report.outcome] += 1;
    }
  };
  for (const problem of list.problems) {
    if (problem.kind !== 'unread') {
      io.stderr(`${kProgram}: ${printable(problem.path)}: ${problem.why}\n`);
      failed = failed || failsRun(problem, options.strict);
      continue;
    }
    const report = newReport();
    const name = problem.path.slice(Math.max(problem.path.lastIndexOf('/'), problem.path.lastIndexOf('\\')) + 1);
    const extension = notRewrittenExtension(name);
    if (extension) {
      report.err += `${kProgram}: ${printable(problem.path)}: ${problem.why}: not read, and not a page protect rewrites (${extension})\n`;
      report.outcome = 'notRewritten';
      report.extension = extension;
    } else {
      problemIn(report, problem.path, problem.why);
    }
    io.stderr(report.err);
    failed = failed || report.failed;
    add(report);
  }
  const rootLinksFiles = paths.map(() => false);
  // Pages left in the style of the files there, which other files would change.
  const rootKeepsFiles = paths.map(() => false);
  const print = (report) => {
    if (report.out) io.stdout(report.out);
    if (report.err) io.stderr(report.err);
    failed = failed || report.failed;
  };
  for (const file of list.files) {
    let report;
    try {
      report = protectFile(file, options, blocked, linkedStyles);
    } catch (error) {
      if (!(error instanceof RangeError)) throw error;
      report = newReport();
      problemIn(report, file.path, 'out of memory: left as it is');
    }
    print(report);
    add(report);
    if (report.linksFiles) rootLinksFiles[file.root] = true;
    if (report.otherLinkedStyle) rootKeepsFiles[file.root] = true;
  }
  const reveal = options.style === 'reveal' || options.style === 'reveal-csp';
  const usesFiles = options.style === 'csp' || options.style === 'reveal-csp';
  paths.forEach((root, r) => {
    if (!rootLinksFiles[r] && !(isFolder(root) && usesFiles)) return;
    const report = newReport();
    if (blocked[r]) {
      problemIn(report, blocked[r].file, blocked[r].why);
      print(report);
      return;
    }
    if (rootKeepsFiles[r]) {
      problemIn(report, join(filesPlace(root), kScriptName), `not replaced: pages that ask for it are protected in the ${linkedStyles[r]} style`);
      print(report);
      return;
    }
    const place = filesPlace(root);
    if (options.scriptUrl === undefined) writeOwnFile(join(place, kScriptName), script({ reveal }), options, report);
    if (options.stylesheetUrl === undefined) writeOwnFile(join(place, kStylesheetName), stylesheet({ reveal }), options, report);
    print(report);
  });
  if (rootLinksFiles.includes(true)) sayWhatPagesNeed(options, 'the changed pages', io);
  io.stderr(summaryLine(summary, options.dryRun, linksNotFollowed(list.problems)));
  return { failed, summary };
}

async function runProtect(args, io) {
  const options = parseProtect(args);
  if (options.paths[0] === '-') return protectStandardInput(options, io);
  return protectPaths(options.paths, options, io).failed ? kExitRefused : kExitOk;
}

const kCommands = { snippet: runSnippet, script: (a, io) => runStaticFile('script', a, io),
  stylesheet: (a, io) => runStaticFile('stylesheet', a, io), protect: runProtect, check: runCheck };

// Runs the command in `args` (after the program's name); resolves to the
// exit status. `io`: {stdin: an async iterable of Buffers, stdout(bytes or
// text), stderr(text)}.
export async function run(args, io) {
  if (args.length === 0) {
    io.stderr(kUsage);
    return kExitUsage;
  }
  const [command, ...rest] = args;
  if (command === '--help' || command === '-h') {
    io.stdout(kUsage);
    return kExitOk;
  }
  if (command === '--version') {
    const { version } = JSON.parse(await readFileAsync(new URL('../package.json', import.meta.url)));
    io.stdout(`${kProgram} ${version}\n`);
    return kExitOk;
  }
  try {
    if (!Object.hasOwn(kCommands, command)) throw new UsageError(`unknown command '${command}'`);
    return await kCommands[command](rest, io);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    io.stderr(`${kProgram}: ${error.message}\n${kUsage}`);
    return kExitUsage;
  }
}
