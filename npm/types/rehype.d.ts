import type { LeftAlone, Protected, Style } from './index.js';

export interface RehypeOptions {
  style?: Style;
  /** Where pages find the csp script (default "/brezlin.js"). */
  scriptUrl?: string;
  stylesheetUrl?: string;
  /** Options for hast-util-to-html, as given to rehype-stringify. */
  toHtml?: Record<string, unknown>;
}

/** What the plugin did, in file.data.brezlin. */
export interface RehypeData {
  changed: boolean;
  protected: Protected[];
  leftAlone: LeftAlone[];
  /** The files the fragment asks for, by URL, to serve with the page. */
  files: Record<string, string>;
}

/** unified().use(remarkParse).use(remarkRehype).use(rehypeBrezlin, { style }).use(rehypeStringify, { allowDangerousHtml: true }) */
export default function rehypeBrezlin(options?: RehypeOptions): (tree: any, file: any) => any;
