// Astro: integrations: [brezlin({ style: 'csp' })]. After `astro build`,
// the pages in the output folder are protected as `brezlin-cli protect`
// protects a folder. With server output, pages rendered on demand go
// through a middleware that protects each HTML response (read whole first)
// with the response's charset and Content-Security-Policy; the csp files
// are then served from the site's root.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { protectPaths } from './cli.js';
import { script, stylesheet, styles } from './index.js';

const kOptionsModule = 'virtual:brezlin-options';

export default function brezlin(options = {}) {
  const style = options.style ?? 'strong';
  if (!styles.includes(style)) {
    throw new TypeError(`brezlin: the style is strong, csp, reveal or reveal-csp, not '${style}'`);
  }
  let server = false;
  return {
    name: 'brezlin',
    hooks: {
      'astro:config:setup': ({ config, addMiddleware, updateConfig }) => {
        server = config.output === 'server';
        if (!server || options.middleware === false) return;
        updateConfig({
          vite: {
            // The package finds its WebAssembly beside itself: not bundled.
            ssr: { external: ['brezlin'] },
            plugins: [{
              name: 'brezlin-options',
              resolveId: (id) => (id === kOptionsModule ? `\0${kOptionsModule}` : undefined),
              load: (id) => (id === `\0${kOptionsModule}` ? `export default ${JSON.stringify({ ...options, style })};` : undefined),
            }],
          },
        });
        addMiddleware({ entrypoint: 'brezlin/astro/middleware', order: 'post' });
      },
      'astro:build:done': ({ dir, logger }) => {
        const folder = fileURLToPath(dir);
        let err = '';
        const { failed, summary } = protectPaths([folder], { ...options, style }, {
          stdout: () => {},
          stderr: (text) => { err += text; },
        });
        for (const line of err.split('\n').filter(Boolean)) {
          if (line.startsWith('brezlin: protect:')) logger.info(line.slice('brezlin: '.length));
          else logger.warn(line);
        }
        if (server) {
          // Pages rendered on demand ask for the files at the site's root.
          const reveal = style === 'reveal' || style === 'reveal-csp';
          mkdirSync(folder, { recursive: true });
          if (options.scriptUrl === undefined) writeFileSync(join(folder, 'brezlin.js'), script({ reveal }));
          if (options.stylesheetUrl === undefined) writeFileSync(join(folder, 'brezlin.css'), stylesheet({ reveal }));
        }
        if (failed) throw new Error(`brezlin: ${summary.problems} files could not be protected (see above)`);
      },
    },
  };
}
export { createMiddleware } from './astro-server.js';
