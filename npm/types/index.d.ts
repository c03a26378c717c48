/// <reference types="node" />
import type { Buffer } from 'node:buffer';

export type Style = 'strong' | 'csp' | 'reveal' | 'reveal-csp';
export type SnippetStyle = 'classic' | Style;
export type Reader = 'raw' | 'references' | 'percent' | 'script-escapes' | 'tag-stripped' | 'cfemail';

export interface ProtectOptions {
  /** How addresses are protected (default "strong"). */
  style?: Style;
  /** Where pages find the csp styles' script (default "/brezlin.js"). */
  scriptUrl?: string;
  /** Where pages find the csp styles' stylesheet (default "/brezlin.css"). */
  stylesheetUrl?: string;
  /** The charset of the response's Content-Type: it outranks what the page declares. */
  charset?: string;
  /** The response's Content-Security-Policy headers, joined by ", ". */
  csp?: string;
}

export interface Place {
  /** Lines from 1; columns in characters from 1. */
  line: number;
  column: number;
}

export interface Protected extends Place {
  address: string;
}

export interface LeftAlone extends Place {
  address: string;
  /** Why it was left alone: "left alone in <script>", ... */
  reason: string;
  /** Where it is in the protected page, which `check` then reports. */
  written: Place;
}

export interface ProtectResult<T> {
  /** The page protected: byte for byte what `brezlin-cli protect -` writes. */
  html: T;
  changed: boolean;
  /** Whether the page asks for the csp styles' script and stylesheet. */
  linksFiles: boolean;
  /** Why the page was left as it is, when it was. */
  refused?: string;
  protected: Protected[];
  leftAlone: LeftAlone[];
}

export function protect<T extends string | Uint8Array>(html: T, options?: ProtectOptions): ProtectResult<T>;

export interface Finding extends Place {
  address: string;
  foundBy: Reader[];
}

export interface Findings extends Array<Finding> {
  /** Why a page was read only in part, when it was. */
  readInPart?: string;
}

export interface CheckOptions {
  /** "html" (default) for a page, "text" for a script, style or data file, or a file name to go by. */
  kind?: 'html' | 'text' | string;
}

/** The addresses a harvester could read, as `brezlin-cli check` finds them. */
export function check(input: string | Uint8Array | Buffer, options?: CheckOptions): Findings;

export interface SnippetOptions {
  /** Default "classic". */
  style?: SnippetStyle;
  /** The reveal button's label. */
  label?: string;
}

/** A snippet that shows `address` as a mail link, as `brezlin-cli snippet` writes it. */
export function snippet(address: string | Uint8Array, options?: SnippetOptions): string;

/** The script csp pages load (reveal: the reveal-csp style's). */
export function script(options?: { reveal?: boolean; style?: Style }): string;
/** The stylesheet csp pages load (reveal: the reveal-csp style's). */
export function stylesheet(options?: { reveal?: boolean; style?: Style }): string;
/** The files a site protected in `style` serves: { "brezlin.js": ..., "brezlin.css": ... }. */
export function pageFiles(style?: Style): { 'brezlin.js': string; 'brezlin.css': string };

export const styles: readonly Style[];
export const snippetStyles: readonly SnippetStyle[];

declare const brezlin: {
  protect: typeof protect;
  check: typeof check;
  snippet: typeof snippet;
  script: typeof script;
  stylesheet: typeof stylesheet;
  pageFiles: typeof pageFiles;
};
export default brezlin;
