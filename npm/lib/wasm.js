// The WebAssembly module, compiled on first use from the file shipped beside
// this one: synchronously, so that every call of the package can be.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let instance = null;

export function wasm() {
  if (instance === null) {
    const factory = require('./brezlin-wasm.cjs');
    // With compilation made synchronous the module object given is ready
    // when the factory returns; the promise it returns adds nothing.
    const module = { wasmBinary: readFileSync(new URL('./brezlin-wasm.wasm', import.meta.url)) };
    factory(module);
    instance = module;
  }
  return instance;
}

const encoder = new TextEncoder();
// A byte order mark is part of the page, and stays in what comes back.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });

// Copies `bytes` into the module's memory; free() the pointer after use.
export function put(bytes) {
  const module = wasm();
  const pointer = module._malloc(Math.max(bytes.length, 1));
  if (pointer === 0) throw new RangeError('brezlin: out of memory');
  module.HEAPU8.set(bytes, pointer);
  return pointer;
}

// A NUL-terminated copy of `text`, or 0 for null/undefined.
export function putString(text) {
  if (text === undefined || text === null) return 0;
  const bytes = encoder.encode(String(text));
  const withEnd = new Uint8Array(bytes.length + 1);
  withEnd.set(bytes);
  return put(withEnd);
}

export function free(pointer) {
  if (pointer !== 0) wasm()._free(pointer);
}

// The bytes at `pointer`, copied out.
export function bytesAt(pointer, size) {
  return wasm().HEAPU8.slice(pointer, pointer + size);
}

// The NUL-terminated bytes at `pointer`, copied out.
export function cBytesAt(pointer) {
  const heap = wasm().HEAPU8;
  let end = pointer;
  while (heap[end] !== 0) ++end;
  return heap.slice(pointer, end);
}

export function cStringAt(pointer) {
  return decoder.decode(cBytesAt(pointer));
}

// `count` 32-bit numbers a call writes, through a scratch area.
export function numbers(count, call) {
  const module = wasm();
  const pointer = module._malloc(4 * count);
  try {
    call(pointer);
    return Array.from(module.HEAPU32.subarray(pointer / 4, pointer / 4 + count));
  } finally {
    module._free(pointer);
  }
}

export function text() {
  const module = wasm();
  return bytesAt(module._brezlin_npm_text(), module._brezlin_npm_text_size());
}

// Runs `call` on the module; what the C++ throws (only std::bad_alloc: the
// module's memory cannot grow further) reaches here as a bare number, and
// leaves as a RangeError.
export function guarded(call) {
  try {
    return call();
  } catch (error) {
    if (typeof error === 'number' || error instanceof WebAssembly.RuntimeError) {
      throw new RangeError('brezlin: out of memory');
    }
    throw error;
  }
}
