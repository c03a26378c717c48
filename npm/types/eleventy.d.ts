import type { Style } from './index.js';

export interface EleventyOptions {
  style?: Style;
  /** Where pages find the csp script instead of brezlin.js at the output's root; not written then. */
  scriptUrl?: string;
  stylesheetUrl?: string;
}

/** eleventyConfig.addPlugin(brezlin, { style }) */
export default function brezlin(eleventyConfig: any, options?: EleventyOptions): void;
