// rehype (unified): .use(rehypeBrezlin, { style }) last in a pipeline that
// makes an HTML fragment from Markdown, before rehype-stringify with
// { allowDangerousHtml: true }. The fragment is protected as
// `brezlin-cli protect -` protects it: a fragment has no <head>, so what
// the page needs (the strong styles' <style> and <script>, the csp styles'
// <link> and <script src>) comes with the fragment, before its first
// change. The result is one raw node, since the snippets' markup must reach
// the page byte for byte; file.data.brezlin tells what was done, with the
// csp styles' files to serve, and addresses left alone are the file's
// warnings.
import { toHtml } from 'hast-util-to-html';
import { protect, script, stylesheet, styles } from './index.js';

export default function rehypeBrezlin(options = {}) {
  const style = options.style ?? 'strong';
  if (!styles.includes(style)) {
    throw new TypeError(`brezlin: the style is strong, csp, reveal or reveal-csp, not '${style}'`);
  }
  const reveal = style === 'reveal' || style === 'reveal-csp';
  return (tree, file) => {
    const html = toHtml(tree, { allowDangerousHtml: true, ...options.toHtml });
    const result = protect(html, { style, scriptUrl: options.scriptUrl, stylesheetUrl: options.stylesheetUrl });
    file.data.brezlin = {
      changed: result.changed,
      protected: result.protected,
      leftAlone: result.leftAlone,
      files: result.changed && result.linksFiles
        ? { [options.scriptUrl ?? '/brezlin.js']: script({ reveal }), [options.stylesheetUrl ?? '/brezlin.css']: stylesheet({ reveal }) }
        : {},
    };
    for (const finding of result.leftAlone) {
      file.message(`${finding.address} ${finding.reason}`, { place: { line: finding.line, column: finding.column }, source: 'brezlin' });
    }
    if (result.refused !== undefined) {
      file.message(`${result.refused}: left as it is`, { source: 'brezlin' });
      return undefined;
    }
    if (!result.changed) return undefined;
    return { type: 'root', children: [{ type: 'raw', value: result.html }] };
  };
}
