// brezlin: protect pages, check files and make snippets with the code
// brezlin-cli runs, compiled to WebAssembly. Strings in are UTF-8; a Buffer
// or Uint8Array in gives the same type back, with the page's bytes as they
// are whatever its encoding.
import { Buffer } from 'node:buffer';
import { bytesAt, cBytesAt, cStringAt, free, guarded, numbers, put, putString, text, wasm } from './wasm.js';

const encoder = new TextEncoder();
// A byte order mark is part of the page, and stays in what comes back.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

export const styles = Object.freeze(['strong', 'csp', 'reveal', 'reveal-csp']);
export const snippetStyles = Object.freeze(['classic', 'strong', 'csp', 'reveal', 'reveal-csp']);

function bytesOf(input, what) {
  if (typeof input === 'string') return encoder.encode(input);
  if (input instanceof Uint8Array) return input;
  throw new TypeError(`brezlin: ${what} must be a string, a Buffer or a Uint8Array`);
}

// The output in the form the input came in.
function likeInput(input, bytes) {
  if (typeof input === 'string') return decoder.decode(bytes);
  if (Buffer.isBuffer(input)) return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  return bytes;
}

function styleNumber(style) {
  const number = styles.indexOf(style ?? 'strong');
  if (number < 0) {
    throw new TypeError(`brezlin: protect takes the style strong, csp, reveal or reveal-csp, not '${style}'`);
  }
  return number;
}

// The bytes of a page protected, with what was found in it: as
// `brezlin-cli protect -` does, through the library's stream interface.
export function protectBytes(bytes, options = {}) {
  return guarded(() => protectGuarded(bytes, options));
}

function protectGuarded(bytes, options) {
  const module = wasm();
  const style = styleNumber(options.style);
  const strings = [options.scriptUrl, options.stylesheetUrl, options.charset, options.csp].map(putString);
  let page = 0;
  let out = 0;
  try {
    if (!module._brezlin_npm_protect_start(style, ...strings)) {
      throw new TypeError(`brezlin: ${decoder.decode(text())}`);
    }
    page = put(bytes);
    out = module._malloc(8);
    if (!module._brezlin_npm_protect_page(page, bytes.length, out, out + 4)) {
      throw new Error('brezlin: the page could not be protected (out of memory)');
    }
    const [data, size] = module.HEAPU32.subarray(out / 4, out / 4 + 2);
    const output = bytesAt(data, size);
    const state = module._brezlin_npm_protect_state();
    const findings = readFindings(module);
    return {
      output,
      changed: (state & 1) !== 0,
      linksFiles: (state & 2) !== 0,
      refused: (state & 4) !== 0 ? cStringAt(module._brezlin_npm_protect_reason()) : undefined,
      findings,
    };
  } finally {
    for (const pointer of [...strings, page, out]) free(pointer);
  }
}


// The findings of the page last protected, in the page's order as the
// library gives them; `reason` for those left alone.
function readFindings(module) {
  const findings = [];
  for (let i = 0; i < module._brezlin_npm_found_count(); ++i) {
    const [alone, line, column, outputLine, outputColumn] = numbers(5, (into) => module._brezlin_npm_found_place(i, into));
    const finding = { line, column, addressBytes: cBytesAt(module._brezlin_npm_found_address(i)) };
    if (alone) {
      finding.reason = cStringAt(module._brezlin_npm_found_note(i));
      finding.written = { line: outputLine, column: outputColumn };
    }
    findings.push(finding);
  }
  return findings;
}

// As brezlin-cli protects a page read from a file (the library's whole-page
// protect, without the stream's first pass): for `npx brezlin protect PATH`.
export function protectFileBytes(bytes, options = {}) {
  return guarded(() => {
    const module = wasm();
    const style = styleNumber(options.style);
    const strings = [options.scriptUrl ?? '/brezlin.js', options.stylesheetUrl ?? '/brezlin.css'].map(putString);
    let page = 0;
    let out = 0;
    try {
      page = put(bytes);
      out = module._malloc(8);
      const state = module._brezlin_npm_protect_file(style, ...strings, page, bytes.length, out, out + 4);
      if (state === 0) throw new TypeError(`brezlin: ${decoder.decode(text())}`);
      const [data, size] = module.HEAPU32.subarray(out / 4, out / 4 + 2);
      return {
        output: bytesAt(data, size),
        changed: (state & 1) !== 0,
        linksFiles: (state & 2) !== 0,
        refused: (state & 4) !== 0 ? decoder.decode(text()) : undefined,
        findings: readFindings(module),
      };
    } finally {
      for (const pointer of [...strings, page, out]) free(pointer);
    }
  });
}

// The style an earlier run protected `bytes` in, when protecting them with
// `options` would give another, or undefined: as brezlin-cli protect knows
// a page it may not rewrite. `linkedStyle`: the style (csp or reveal-csp) of
// the script of ours that stands where the page asks for it, if one does.
export function otherStyle(bytes, options = {}, linkedStyle = undefined) {
  return guarded(() => {
    const module = wasm();
    const style = styleNumber(options.style);
    const linked = linkedStyle === undefined ? -1 : styleNumber(linkedStyle);
    const strings = [options.scriptUrl ?? '/brezlin.js', options.stylesheetUrl ?? '/brezlin.css'].map(putString);
    const page = put(bytes);
    try {
      return module._brezlin_npm_other_style(style, ...strings, page, bytes.length, linked)
        ? decoder.decode(text()) : undefined;
    } finally {
      for (const pointer of [...strings, page]) free(pointer);
    }
  });
}

export function protect(html, options = {}) {
  const { output, findings, ...rest } = protectBytes(bytesOf(html, 'the page'), options);
  const withAddress = ({ addressBytes, ...finding }) => ({ ...finding, address: decoder.decode(addressBytes) });
  return {
    html: likeInput(html, output), ...rest,
    protected: findings.filter((f) => f.reason === undefined).map(withAddress),
    leftAlone: findings.filter((f) => f.reason !== undefined).map(withAddress),
  };
}

// FileKind of a name as brezlin-cli check reads it: pages (also XHTML and
// SSI pages) as HTML, the rest as text.
export function kindOfName(name) {
  return /\.(html?|xhtml|shtml)$/i.test(name) ? 'html' : 'text';
}

let readerNames = null;

function readers() {
  if (readerNames === null) {
    const module = wasm();
    readerNames = [];
    for (let r = 0, name; (name = module._brezlin_npm_reader_name(r)) !== 0; ++r) {
      readerNames.push(cStringAt(name));
    }
  }
  return readerNames;
}

// The addresses a harvester could read in `bytes`, as brezlin-cli check
// finds them; `readInPart` says why a page was read only in part.
export function checkBytes(bytes, kind = 'html') {
  return guarded(() => checkGuarded(bytes, kind));
}

function checkGuarded(bytes, kind) {
  if (kind !== 'html' && kind !== 'text') kind = kindOfName(String(kind));
  const module = wasm();
  const names = readers();
  const page = put(bytes);
  try {
    const count = module._brezlin_npm_check(page, bytes.length, kind === 'html' ? 1 : 0);
    const findings = [];
    for (let i = 0; i < count; ++i) {
      const [line, column, mask] = numbers(3, (into) => module._brezlin_npm_leak_place(i, into));
      findings.push({
        line, column,
        addressBytes: cBytesAt(module._brezlin_npm_leak_address(i)),
        foundBy: names.filter((_, r) => (mask & (1 << r)) !== 0),
      });
    }
    const refused = cStringAt(module._brezlin_npm_check_refused());
    return { findings, refused };
  } finally {
    free(page);
  }
}

export function check(input, options = {}) {
  const { findings, refused } = checkBytes(bytesOf(input, 'what check reads'), options.kind ?? 'html');
  const result = findings.map(({ addressBytes, ...rest }) => ({ ...rest, address: decoder.decode(addressBytes) }));
  if (refused) result.readInPart = refused;
  return result;
}

const strictDecoder = new TextDecoder('utf-8', { fatal: true });

export function snippetBytes(addressBytes, style = 'classic', labelBytes) {
  if (addressBytes.length === 0) throw new TypeError('brezlin: empty address');
  try {
    strictDecoder.decode(addressBytes);
  } catch {
    throw new TypeError('brezlin: not valid UTF-8');
  }
  if (!snippetStyles.includes(style)) {
    throw new TypeError(`brezlin: unknown style '${style}': use classic, strong, csp, reveal or reveal-csp`);
  }
  const module = wasm();
  const address = put(addressBytes);
  const styleName = putString(style);
  const label = labelBytes ? put(labelBytes) : 0;
  try {
    return guarded(() => {
      module._brezlin_npm_snippet(address, addressBytes.length, styleName, label, labelBytes ? labelBytes.length : 0);
      return text();
    });
  } finally {
    for (const pointer of [address, styleName, label]) free(pointer);
  }
}

export function snippet(address, options = {}) {
  const label = options.label === undefined ? undefined : bytesOf(options.label, 'the label');
  if (label !== undefined && label.length === 0) throw new TypeError('brezlin: the label may not be empty');
  return decoder.decode(snippetBytes(bytesOf(address, 'the address'), options.style ?? 'classic', label));
}

// Why `url` cannot be where pages find the script or stylesheet, or undefined.
export function urlProblem(url) {
  const pointer = putString(url);
  try {
    return wasm()._brezlin_npm_url_problem(pointer) ? decoder.decode(text()) : undefined;
  } finally {
    free(pointer);
  }
}

function pageFile(which, reveal) {
  const [pointer, size] = numbers(2, (into) => wasm()._brezlin_npm_page_file(which, reveal ? 1 : 0, into));
  return decoder.decode(bytesAt(pointer, size));
}

// The script and stylesheet the csp styles' pages load (reveal: the reveal-csp style's).
export function script(options = {}) {
  return pageFile(0, options.reveal || options.style === 'reveal' || options.style === 'reveal-csp');
}

export function stylesheet(options = {}) {
  return pageFile(1, options.reveal || options.style === 'reveal' || options.style === 'reveal-csp');
}

// The files a site protected in `style` serves beside its pages, by the
// names protect writes them under: brezlin.js and brezlin.css.
export function pageFiles(style = 'strong') {
  return { 'brezlin.js': script({ style }), 'brezlin.css': stylesheet({ style }) };
}

export default { protect, check, snippet, script, stylesheet, pageFiles };
