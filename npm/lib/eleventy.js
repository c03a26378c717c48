// Eleventy: eleventyConfig.addPlugin(brezlin, { style: 'csp' }). Each .html
// page Eleventy writes is protected as `brezlin-cli protect` protects it in
// the output folder (the csp files found relative to the page), and the
// csp styles' script and stylesheet are written at the output folder's root
// once per build. Add it after the plugins whose transforms change pages.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { protect, script, stylesheet, styles } from './index.js';

export default function brezlin(eleventyConfig, options = {}) {
  const style = options.style ?? 'strong';
  if (!styles.includes(style)) {
    throw new TypeError(`brezlin: the style is strong, csp, reveal or reveal-csp, not '${style}'`);
  }
  const reveal = style === 'reveal' || style === 'reveal-csp';
  let output = '_site';
  let linksFiles = false;
  const outputOf = (event) => event?.directories?.output ?? event?.dir?.output;
  eleventyConfig.on('eleventy.before', (event) => {
    output = outputOf(event) ?? output;
    linksFiles = false;
  });
  eleventyConfig.addTransform('brezlin', function brezlinTransform(content) {
    const path = this.page?.outputPath ?? this.outputPath;
    if (typeof path !== 'string' || !/\.html?$/i.test(path) || typeof content !== 'string') return content;
    const way = relative(output, path).split(sep);
    const up = way[0] === '..' ? '/' : '../'.repeat(way.length - 1);
    const result = protect(content, {
      style,
      scriptUrl: options.scriptUrl ?? `${up}brezlin.js`,
      stylesheetUrl: options.stylesheetUrl ?? `${up}brezlin.css`,
    });
    for (const finding of result.leftAlone) {
      console.warn(`[brezlin] ${path}:${finding.line}:${finding.column}: ${finding.address} ${finding.reason}`);
    }
    if (result.refused !== undefined) {
      console.warn(`[brezlin] ${path}: ${result.refused}: left as it is`);
      return content;
    }
    if (result.changed && result.linksFiles) linksFiles = true;
    return result.html;
  });
  eleventyConfig.on('eleventy.after', (event) => {
    const folder = outputOf(event) ?? output;
    if (!linksFiles && style !== 'csp' && style !== 'reveal-csp') return;
    mkdirSync(folder, { recursive: true });
    if (options.scriptUrl === undefined) writeFileSync(join(folder, 'brezlin.js'), script({ reveal }));
    if (options.stylesheetUrl === undefined) writeFileSync(join(folder, 'brezlin.css'), stylesheet({ reveal }));
  });
}
