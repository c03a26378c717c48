// A harvester built from public parts: generic decodings of a page's source,
// then public address extractors over each decoded view. What it finds is
// what a real harvester would take without running the page's scripts.
import { extractEmail } from 'extract-email-address';
import getEmails from 'get-emails';
import he from 'he';
import { convert } from 'html-to-text';
import * as linkify from 'linkifyjs';
import { Readability } from '@mozilla/readability';
import { JSDOM } from 'jsdom';

const latin1 = (bytes) => Buffer.from(bytes).toString('latin1');
const utf8 = (bytes) => Buffer.from(bytes).toString('utf8');

function runs(source, pattern) {
  return Array.from(source.matchAll(pattern), (match) => match[0]);
}

function hexBytes(run) {
  return Array.from({ length: run.length / 2 }, (_, i) => parseInt(run.slice(2 * i, 2 * i + 2), 16));
}

// The page as jsdom builds it, running none of its scripts (jsdom's default).
const dom = (source) => new JSDOM(source).window.document;

// What a reader that judges visibility by attributes alone keeps: the text
// after dropping [hidden], [aria-hidden=true] and inline display:none.
function withoutAttributeHidden(source) {
  const document = dom(source);
  const hidden = (element) => element.hasAttribute('hidden') ||
      element.getAttribute('aria-hidden')?.toLowerCase() === 'true' || element.style?.display === 'none';
  for (const element of Array.from(document.querySelectorAll('*')).filter(hidden)) element.remove();
  return document.body?.textContent ?? '';
}

// Each view is the source as one generic decoding reads it.
export const kViews = {
  raw: (source) => source,
  references: (source) => he.decode(source),
  percent: (source) => source.replace(/(%[0-9a-fA-F]{2})+/g, (run) => {
    try { return decodeURIComponent(run); } catch { return unescape(run); }
  }),
  'script escapes': (source) => source
      .replace(/\\u\{([0-9a-fA-F]+)\}/g, (_, hex) => String.fromCodePoint(parseInt(hex, 16) % 0x110000))
      .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)))
      .replace(/\\x([0-9a-fA-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16))),
  base64: (source) => runs(source, /[A-Za-z0-9+/_-]{8,}={0,2}/g)
      .map((run) => [utf8(Buffer.from(run, 'base64')), latin1(Buffer.from(run, 'base64'))].join(' '))
      .join('\n'),
  hex: (source) => runs(source, /(?:[0-9a-fA-F]{2}){4,}/g)
      .map((run) => latin1(hexBytes(run))).join('\n'),
  'hex xor first byte': (source) => runs(source, /(?:[0-9a-fA-F]{2}){4,}/g)
      .map((run) => {
        const [key, ...rest] = hexBytes(run);
        return latin1(rest.map((byte) => byte ^ key));
      }).join('\n'),
  reversed: (source) => Array.from(source).reverse().join(''),
  'text (html-to-text)': (source) => convert(source, { wordwrap: false }),
  // Mozilla's reader view on jsdom: drops what attributes and inline styles hide.
  'readability (jsdom)': (source) => new Readability(dom(source)).parse()?.textContent ?? '',
  'attribute-hidden dropped (jsdom)': withoutAttributeHidden,
};

export const kExtractors = {
  'get-emails': (text) => Array.from(getEmails(text)),
  linkifyjs: (text) => linkify.find(text, 'email').map((link) => link.value),
  'extract-email-address': (text) => extractEmail(text).map((found) => found.email),
};

// Every address any extractor finds in any view: [{ view, extractor, address }].
export function harvest(source) {
  const found = [];
  for (const [view, decode] of Object.entries(kViews)) {
    const text = decode(source);
    for (const [extractor, extract] of Object.entries(kExtractors)) {
      for (const address of new Set(extract(text))) found.push({ view, extractor, address });
    }
  }
  return found;
}
