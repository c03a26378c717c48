// Writes the files a page with csp snippets loads from its own origin into
// the folder given, from the snippet module, so they are the generator's
// bytes: brezlin.js, and brezlin.css when the style needs a stylesheet.
// usage: node write_page_files.mjs FOLDER (brezlin-snippet.js inside)
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';

const folder = resolve(process.argv[2]);
const require = createRequire(import.meta.url);
const module = await require(join(folder, 'brezlin-snippet.js'))();

function field(call) {
  call();
  const start = module._brezlin_field(0);
  return module.HEAPU8.slice(start, start + module._brezlin_field_size(0));
}

writeFileSync(join(folder, 'brezlin.js'), field(module._brezlin_page_script));
const stylesheet = field(module._brezlin_page_stylesheet);
if (stylesheet.length > 0) writeFileSync(join(folder, 'brezlin.css'), stylesheet);
