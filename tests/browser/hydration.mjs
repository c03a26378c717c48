// Pages that a framework renders on the server and hydrates in the browser,
// protected in each page style: React 19, Vue 3.5, Preact and Svelte 5, in
// their production builds, each page rendered at test time by the framework's
// own server renderer from one small component. The hydration must find the
// markup it rendered: no hydration error or mismatch is logged. With strong
// and csp the page then reads as rendered, links with their attributes in
// the order written. With reveal, once hydrated, each address is a control
// and no address is in the page's text; a real click gives the working mail
// link. A React development build hydrating HTML from a CMS
// (dangerouslySetInnerHTML, which it compares as markup) logs nothing either.
// usage: node hydration.mjs BREZLIN_CLI
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launch, open, report, serve } from './harness.mjs';

const cli = process.argv[2];
const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const kText = 'anna.nowak@example.org';
const kLink = 'biuro@example.org';
const kCms = '<p>Mail <a href="mailto:cms@example.org" class="mail" title="Write">cms@example.org</a> now.</p>';
// What every component renders, as the frameworks' markup of it reads.
const kRenderedText = `Write to ${kText} today.`;
const kLinkAttributes = ['id', 'href', 'class', 'title'];

// React ships CommonJS only: its files, with what they require, in one
// classic script, as a bundler would put them.
function bundle(entry, mode) {
  const modules = new Map();
  const add = (file) => {
    if (modules.has(file)) return;
    const source = readFileSync(file, 'utf8');
    modules.set(file, null);
    const local = file === entry ? require : createRequire(file);
    const requires = {};
    for (const [, name] of source.matchAll(/\brequire\(\s*["']([^"']+)["']\s*\)/g)) {
      requires[name] = local.resolve(name);
      add(requires[name]);
    }
    modules.set(file, { source, requires });
  };
  add(entry);
  const ids = [...modules.keys()];
  const table = ids.map((file) => {
    const { source, requires } = modules.get(file);
    const map = Object.fromEntries(Object.entries(requires).map(([n, f]) => [n, ids.indexOf(f)]));
    return `[function(module,exports,require){${source}\n},${JSON.stringify(map)}]`;
  });
  return `(function(){var process={env:{NODE_ENV:${JSON.stringify(mode)}}},M=[${table.join(',\n')}],C={};
function load(i){if(C[i])return C[i].exports;var m=C[i]={exports:{}};
M[i][0].call(m.exports,m,m.exports,function(n){return load(M[i][1][n])});return m.exports}load(0)})();\n`;
}

function reactPage(folder, mode, cms) {
  const entry = join(folder, `react-${mode}-entry.cjs`);
  const app = `function App(){var h=React.createElement;
React.useEffect(function(){window.brezlinHydrated=true},[]);
return ${cms ? `h('main',{id:'app'},h('div',{id:'cms',dangerouslySetInnerHTML:{__html:${JSON.stringify(kCms)}}}))`
    : `h('main',{id:'app'},h('p',{id:'text'},'Write to ',${JSON.stringify(kText)},' today.'),
h('p',null,h('a',{id:'link',href:${JSON.stringify(`mailto:${kLink}`)},className:'mail',title:'Write to us'},${JSON.stringify(kLink)})))`}}`;
  writeFileSync(entry, `var React=require('react');var C=require('react-dom/client');${app}
C.hydrateRoot(document.getElementById('root'),React.createElement(App),{onRecoverableError:function(e){console.error('hydration: '+e.message)}});\n`);
  const scriptName = `react-${mode}${cms ? '-cms' : ''}.js`;
  // The same component on the server, with the server renderer.
  const React = require('react');
  const { renderToString } = require('react-dom/server');
  const App = new Function('React', `${app};return App`)(React);
  const markup = renderToString(React.createElement(App));
  writeFileSync(join(folder, 'm', scriptName), bundle(entry, mode));
  return { markup, script: `<script src="/m/${scriptName}" defer></script>` };
}

async function vuePage() {
  const { createSSRApp, h } = await import('vue');
  const { renderToString } = await import('vue/server-renderer');
  const render = `function(){return h('main',{id:'app'},[h('p',{id:'text'},${JSON.stringify(kRenderedText)}),
h('p',null,[h('a',{id:'link',href:${JSON.stringify(`mailto:${kLink}`)},class:'mail',title:'Write to us'},${JSON.stringify(kLink)})])])}`;
  const markup = await renderToString(createSSRApp({ render: new Function('h', `return ${render}`)(h) }));
  const script = `<script type="module">import{createSSRApp,h}from'/m/vue/dist/vue.runtime.esm-browser.prod.js';
createSSRApp({render:${render}}).mount('#root');window.brezlinHydrated=true</script>`;
  return { markup, script };
}

async function preactPage() {
  const { h } = await import('preact');
  const { render } = await import('preact-render-to-string');
  const app = `function(){return h('main',{id:'app'},h('p',{id:'text'},${JSON.stringify(kRenderedText)}),
h('p',null,h('a',{id:'link',href:${JSON.stringify(`mailto:${kLink}`)},class:'mail',title:'Write to us'},${JSON.stringify(kLink)})))}`;
  const markup = render(h(new Function('h', `return ${app}`)(h), null));
  const script = `<script type="module">import{h,hydrate}from'/m/preact/dist/preact.mjs';
hydrate(h(${app},null),document.getElementById('root'));window.brezlinHydrated=true</script>`;
  return { markup, script };
}

// Svelte compiles the component, for the server and for the browser; the
// browser loads its runtime's modules by an import map.
async function sveltePage(folder) {
  const { compile } = await import('svelte/compiler');
  const source = `<script>const email = ${JSON.stringify(kText)}; const mail = ${JSON.stringify(kLink)};</script>
<main id="app"><p id="text">Write to {email} today.</p><p><a id="link" href="mailto:{mail}" class="mail" title="Write to us">{mail}</a></p></main>\n`;
  const server = compile(source, { generate: 'server', filename: 'App.svelte' }).js.code
      .replace(/from ['"](svelte[^'"]*)['"]/g, (_, name) => `from ${JSON.stringify(import.meta.resolve(name))}`);
  writeFileSync(join(folder, 'svelte-server.mjs'), server);
  const { render } = await import('svelte/server');
  const App = (await import(pathToFileURL(join(folder, 'svelte-server.mjs')).href)).default;
  const markup = render(App).body;
  writeFileSync(join(folder, 'm', 'App.js'), compile(source, { generate: 'client', filename: 'App.svelte' }).js.code);
  writeFileSync(join(folder, 'm', 'esm-env.js'), 'export const BROWSER = true, DEV = false, NODE = false;\n');
  // The package's browser entries, as a bundler resolves them.
  const { exports } = JSON.parse(readFileSync(join(here, 'node_modules/svelte/package.json'), 'utf8'));
  const imports = {
    '#client/constants': '/m/svelte/src/internal/client/constants.js',
    'esm-env': '/m/esm-env.js',
    clsx: '/m/clsx/dist/clsx.mjs',
  };
  for (const [path, target] of Object.entries(exports)) {
    const file = typeof target === 'string' ? target : target.browser ?? target.default;
    if (file?.endsWith('.js')) imports[`svelte${path.slice(1)}`] = `/m/svelte${file.slice(1)}`;
  }
  const script = `<script type="importmap">${JSON.stringify({ imports })}</script>
<script type="module">import{hydrate}from'svelte';import App from'/m/App.js';
hydrate(App,{target:document.getElementById('root')});window.brezlinHydrated=true</script>`;
  return { markup, script, importMap: true };
}

function page(title, { markup, script }) {
  return `<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><link rel="icon" href="data:,">` +
      `<title>${title}</title></head>\n<body><div id="root">${markup}</div>\n${script}\n</body></html>\n`;
}

// What the page holds once hydrated, or after ten seconds.
async function hydrated(view) {
  await view.page.waitForFunction(() => window.brezlinHydrated === true, null, { polling: 20, timeout: 10000 })
      .catch(() => {});
  await view.page.waitForTimeout(100);
  return view.page.evaluate(() => {
    const link = document.getElementById('link');
    return {
      hydrated: window.brezlinHydrated === true,
      text: document.getElementById('text')?.textContent ?? null,
      rootText: document.getElementById('root').textContent,
      controls: Array.from(document.querySelectorAll('#root button, #root [role="button"]'), (c) => c.id || c.localName),
      link: link ? { attributes: Array.from(link.attributes, (a) => a.name), href: link.getAttribute('href'),
                     text: link.textContent } : null,
      cms: document.getElementById('cms')?.innerHTML ?? null,
    };
  });
}

// A real click in the middle of `selector`'s first match.
async function click(page, selector) {
  const target = page.locator(selector).first();
  if (await target.count() === 0) return false;
  const box = await target.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  return true;
}

// Keeps mailto: links from leaving the page.
function stayOnPage() {
  window.addEventListener('click', (event) => {
    if (event.target.closest?.('a[href^="mailto:" i]')) event.preventDefault();
  });
}

async function checkRevealed(view) {
  const problems = [];
  const seen = await hydrated(view);
  if (!seen.hydrated) problems.push('never hydrated');
  for (const address of [kText, kLink]) {
    if (seen.rootText.includes(address)) problems.push(`before a click the text holds ${address}`);
  }
  if (seen.controls.length !== 2) problems.push(`controls before a click: ${JSON.stringify(seen.controls)}`);
  if (await click(view.page, '#text button')) {
    const link = await view.page.evaluate(() => {
      const a = document.querySelector('#text a[href^="mailto:"]');
      return a && { href: a.getAttribute('href'), text: a.textContent, focused: document.activeElement === a };
    });
    if (JSON.stringify(link) !== JSON.stringify({ href: `mailto:${kText}`, text: kText, focused: true })) {
      problems.push(`the text's control gave ${JSON.stringify(link)}`);
    }
  } else {
    problems.push('no control in the text');
  }
  if (await click(view.page, '#link')) {
    const after = (await hydrated(view)).link;
    const want = { attributes: kLinkAttributes, href: `mailto:${kLink}`, text: kLink };
    if (JSON.stringify(after) !== JSON.stringify(want)) problems.push(`the link after a click: ${JSON.stringify(after)}`);
  } else {
    problems.push('no link');
  }
  return problems;
}

function checkAsRendered(seen) {
  const problems = [];
  if (!seen.hydrated) problems.push('never hydrated');
  if (seen.text !== kRenderedText) problems.push(`text ${JSON.stringify(seen.text)}`);
  const want = { attributes: kLinkAttributes, href: `mailto:${kLink}`, text: kLink };
  if (JSON.stringify(seen.link) !== JSON.stringify(want)) problems.push(`link ${JSON.stringify(seen.link)}`);
  return problems;
}

const folder = mkdtempSync(join(tmpdir(), 'brezlin-hydration-'));
const results = [];
const browser = await launch();
try {
  const modules = join(folder, 'm');
  mkdirSync(modules);
  for (const name of ['vue', 'preact', 'svelte', 'clsx']) {
    cpSync(join(here, 'node_modules', name), join(modules, name), { recursive: true });
  }
  const frameworks = {
    react: reactPage(folder, 'production', false),
    vue: await vuePage(),
    preact: await preactPage(),
    svelte: await sveltePage(folder),
    'react-development-cms': reactPage(folder, 'development', true),
  };
  const styles = ['reveal', 'reveal-csp', 'strong', 'csp'];
  for (const style of styles) {
    mkdirSync(join(folder, style));
    for (const [name, rendered] of Object.entries(frameworks)) {
      if (name.endsWith('cms') && style.startsWith('reveal')) continue;
      const file = join(folder, style, `${name}.html`);
      writeFileSync(file, page(name, rendered));
      execFileSync(cli, ['protect', '--style', style, file], { stdio: ['ignore', 'ignore', 'ignore'] });
    }
  }
  const server = await serve(folder);
  for (const style of styles) {
    for (const name of Object.keys(frameworks)) {
      if (name.endsWith('cms') && style.startsWith('reveal')) continue;
      const url = `${server.origin}/${style}/${name}.html`;
      const view = await open(browser, url, { scripts: true, init: stayOnPage });
      let problems;
      if (style.startsWith('reveal')) {
        problems = await checkRevealed(view);
      } else if (name.endsWith('cms')) {
        const seen = await hydrated(view);
        problems = seen.cms === kCms ? [] : [`the CMS markup reads ${seen.cms}`];
      } else {
        problems = checkAsRendered(await hydrated(view));
      }
      problems.push(...view.problems);
      results.push({ name: `${name}, ${style}: hydrates ${style.startsWith('reveal') ? 'and reveals' : 'as rendered'}`,
                     problems });
      await view.close();
    }
  }
  await server.close();
} finally {
  await browser.close();
}
report(results);
if (process.exitCode === 0) rmSync(folder, { recursive: true });
