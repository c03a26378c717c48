// Moves text between the form and the WebAssembly modules; every snippet,
// script and page that the page shows comes from the project's C++.
'use strict';

// The styles the Style list offers, in its order. `files`: the snippet needs
// brezlin.js and brezlin.css beside it, and no inline script of its own.
const kStyles = [
  { value: 'strong', files: false },
  { value: 'classic', files: false },
  { value: 'csp', files: true },
  { value: 'reveal', files: false },
];

// "1 address", "2 addresses" in each language's plural forms.
const pluralEn = (count, one, many) => `${count} ${count === 1 ? one : many}`;
function pluralPl(count, one, few, many) {
  const tens = count % 100;
  const units = count % 10;
  if (count === 1) return `${count} ${one}`;
  return `${count} ${units >= 2 && units <= 4 && (tens < 12 || tens > 14) ? few : many}`;
}

const kTexts = {
  en: {
    title: 'Brezlin: an e-mail address on your page, not in harvesters\' lists',
    tagline: 'Put your e-mail address on a web page without handing it to address harvesters.',
    languageLabel: 'Language',
    snippetHeading: 'A snippet for your address',
    addressLabel: 'E-mail address',
    styleLabel: 'Style',
    styles: {
      strong: ['strong (the usual choice)',
        'A link with a small script of its own, from data no generic decoding reads.'],
      classic: ['classic',
        'The original format, for pages that already use it; a harvester that decodes references reads it.'],
      csp: ['csp',
        'The strong link without its script, for sites that allow only their own scripts: include brezlin.js once.'],
      reveal: ['reveal (shown on a click)',
        'A "Show e-mail address" button that becomes the strong link only when a person clicks it or presses Enter on it. Crawlers that load pages, with or without running their scripts, read nothing; a crawler that clicks every button, or a person, still can. It costs your visitors one click. For sites that allow only their own scripts: brezlin-cli snippet --style reveal-csp.'],
    },
    snippetLabel: 'Snippet to paste into your page',
    copy: 'Copy',
    copied: 'Copied.',
    nothingToCopy: 'There is no snippet to copy yet: enter an address and press Go!',
    copyFailed: 'The browser did not allow copying: select the text and copy it.',
    scriptLabel: 'Script to save as brezlin.js at your site\'s root',
    scriptInclude: 'Include it once in each page with a csp snippet:',
    downloadScript: 'Download brezlin.js',
    stylesheetLabel: 'Stylesheet to save as brezlin.css at your site\'s root',
    stylesheetInclude: 'Include it once in each page with a csp snippet:',
    downloadStylesheet: 'Download brezlin.css',
    previewLabel: 'Preview: what a reader sees',
    previewBlocked: 'This page\'s Content-Security-Policy forbids inline scripts, and the preview inherits it, so the link of this style cannot be shown here. On your page it works where inline scripts are allowed; the csp style works under any policy.',
    emptyAddress: 'Please enter an e-mail address.',
    pageHeading: 'Protect or check a whole page',
    pageLabel: 'Page (HTML): paste it here',
    fileLabel: 'or open a file',
    protect: 'Protect',
    check: 'Check',
    loading: 'Loading the page library…',
    emptyPage: 'Please paste a page or open a file first.',
    protectStyle: 'Protecting a page takes the strong, csp or reveal style: choose one of them above.',
    moduleFailed: 'The page library could not be loaded.',
    protectedLabel: 'Protected page',
    download: 'Download',
    unchanged: 'Nothing on this page needed protecting; it is unchanged.',
    unchangedLeftAlone: (count) => `The page is unchanged: ${pluralEn(count, 'address was', 'addresses were')} ` +
        'left alone, listed below.',
    changed: 'Every mail link and every address in the text was protected.',
    changedLeftAlone: (count) => 'Every mail link and address that a rewrite could reach was protected; ' +
        `${pluralEn(count, 'address was', 'addresses were')} left alone, listed below.`,
    leftAlone: 'Left alone, where a rewrite would change the page:',
    findingsHeading: 'What a harvester could read',
    noFindings: 'No address that a harvester could read was found.',
    findings: (count) => (count === 1 ? '1 address that a harvester could read:' :
                          `${count} addresses that a harvester could read:`),
    privacy: 'Everything runs in your browser: nothing you type or open is sent anywhere.',
    licence: 'HTML parsing by gumbo, under the Apache License 2.0:',
    licenceLink: 'licence',
  },
  pl: {
    title: 'Brezlin: adres e-mail na Twojej stronie, nie na listach zbieraczy adresów',
    tagline: 'Umieść swój adres e-mail na stronie WWW, nie oddając go zbieraczom adresów.',
    languageLabel: 'Język',
    snippetHeading: 'Fragment kodu z Twoim adresem',
    addressLabel: 'Adres e-mail',
    styleLabel: 'Styl',
    styles: {
      strong: ['strong (zwykły wybór)',
        'Odnośnik z własnym małym skryptem, z danych, których nie odczyta żadne ogólne dekodowanie.'],
      classic: ['classic',
        'Pierwotny format, dla stron, które już go używają; zbieracz dekodujący encje go odczyta.'],
      csp: ['csp',
        'Odnośnik strong bez skryptu, dla witryn dopuszczających tylko własne skrypty: dołącz raz brezlin.js.'],
      reveal: ['reveal (pokazywany po kliknięciu)',
        'Przycisk „Pokaż adres e-mail”, który staje się odnośnikiem strong dopiero, gdy człowiek go kliknie lub naciśnie na nim Enter. Roboty wczytujące strony, z uruchamianiem skryptów lub bez, nie odczytają nic; robot klikający każdy przycisk albo człowiek nadal mogą. Kosztuje to odwiedzających jedno kliknięcie. Dla witryn dopuszczających tylko własne skrypty: brezlin-cli snippet --style reveal-csp.'],
    },
    snippetLabel: 'Fragment do wklejenia na stronę',
    copy: 'Kopiuj',
    copied: 'Skopiowano.',
    nothingToCopy: 'Nie ma jeszcze czego kopiować: wpisz adres i naciśnij Go!',
    copyFailed: 'Przeglądarka nie pozwoliła skopiować: zaznacz tekst i skopiuj go.',
    scriptLabel: 'Skrypt do zapisania jako brezlin.js w katalogu głównym witryny',
    scriptInclude: 'Dołącz go raz na każdej stronie z fragmentem csp:',
    downloadScript: 'Pobierz brezlin.js',
    stylesheetLabel: 'Arkusz stylów do zapisania jako brezlin.css w katalogu głównym witryny',
    stylesheetInclude: 'Dołącz go raz na każdej stronie z fragmentem csp:',
    downloadStylesheet: 'Pobierz brezlin.css',
    previewLabel: 'Podgląd: to zobaczy czytelnik',
    previewBlocked: 'Content-Security-Policy tej strony zabrania skryptów wewnętrznych, a podgląd ją dziedziczy, więc odnośnika w tym stylu nie da się tu pokazać. Na Twojej stronie zadziała tam, gdzie skrypty wewnętrzne są dozwolone; styl csp działa przy każdej polityce.',
    emptyAddress: 'Wpisz adres e-mail.',
    pageHeading: 'Zabezpiecz lub sprawdź całą stronę',
    pageLabel: 'Strona (HTML): wklej ją tutaj',
    fileLabel: 'albo otwórz plik',
    protect: 'Zabezpiecz',
    check: 'Sprawdź',
    loading: 'Wczytywanie biblioteki stron…',
    emptyPage: 'Najpierw wklej stronę albo otwórz plik.',
    protectStyle: 'Zabezpieczanie strony wymaga stylu strong, csp albo reveal: wybierz jeden z nich powyżej.',
    moduleFailed: 'Nie udało się wczytać biblioteki stron.',
    protectedLabel: 'Zabezpieczona strona',
    download: 'Pobierz',
    unchanged: 'Na tej stronie nie było czego zabezpieczać; pozostała bez zmian.',
    unchangedLeftAlone: (count) => `Strona pozostała bez zmian: ${pluralPl(count, 'adres', 'adresy', 'adresów')} ` +
        'pozostawiono bez zmian, wymienione poniżej.',
    changed: 'Zabezpieczono każdy odnośnik pocztowy i każdy adres w tekście.',
    changedLeftAlone: (count) => 'Zabezpieczono każdy odnośnik pocztowy i adres, do którego sięga przeróbka; ' +
        `${pluralPl(count, 'adres', 'adresy', 'adresów')} pozostawiono bez zmian, wymienione poniżej.`,
    leftAlone: 'Pozostawione bez zmian, bo przeróbka zmieniłaby stronę:',
    findingsHeading: 'Co może odczytać zbieracz adresów',
    noFindings: 'Nie znaleziono adresu, który zbieracz mógłby odczytać.',
    findings: (count) => `Adresy, które zbieracz może odczytać (${count}):`,
    privacy: 'Wszystko działa w Twojej przeglądarce: nic, co wpiszesz lub otworzysz, nie jest nigdzie wysyłane.',
    licence: 'Analiza HTML: gumbo, na licencji Apache License 2.0:',
    licenceLink: 'licencja',
  },
};

// The library's notes and reasons come in English, as brezlin-cli writes
// them; in other languages each is matched against its fixed parts. A note
// no row matches stays in English.
const kPlaces = {
  pl: [
    [/^(<[a-z]+>)$/, (tag) => tag],
    [/^the (\S+) attribute$/, (name) => `atrybucie ${name}`],
    [/^a comment$/, () => 'komentarzu'],
    [/^an element whose text is not markup$/, () => 'elemencie, którego tekst nie jest znacznikami'],
    [/^a form option$/, () => 'opcji formularza'],
    [/^SVG or MathML$/, () => 'SVG lub MathML'],
    [/^a place left alone$/, () => 'miejscu pozostawionym bez zmian'],
  ],
};
const kNotes = {
  pl: [
    [/^left alone in (.+)$/, (place) => translate(kPlaces.pl, place, (where) => `pozostawiony w ${where}`)],
    [/^left alone: its start tag has a second href$/,
      () => 'pozostawiony: jego znacznik otwierający ma drugi atrybut href'],
    [/^left alone: its text could not be matched to the source$/,
      () => 'pozostawiony: jego tekstu nie udało się dopasować do źródła'],
    [/^left alone: the parser moves its text out of the table it stands in$/,
      () => 'pozostawiony: parser przenosi jego tekst poza tabelę, w której stoi'],
    [/^left alone: a harvester reads it \(found by: (.+)\)$/,
      (readers) => `pozostawiony: zbieracz go odczyta (znaleziony przez: ${readers})`],
    [/^\(found by: (.+)\)$/, (readers) => `(znaleziony przez: ${readers})`],
    [/^left alone: pages in (.+) are not rewritten$/,
      (name) => `pozostawiony: strony w kodowaniu ${name} nie są przerabiane`],
    [/^left alone: (.+) would not read the change as written$/,
      (name) => `pozostawiony: ${name} nie odczytałoby zmiany tak, jak ją zapisano`],
    [/^left alone: what protect adds would move the page's encoding declaration$/,
      () => 'pozostawiony: to, co dodaje zabezpieczanie, przesunęłoby deklarację kodowania strony'],
    [/^holds a NUL byte: not an HTML page$/, () => 'zawiera bajt NUL: to nie jest strona HTML'],
    [/^nested too deep$/, () => 'elementy są zagnieżdżone zbyt głęboko'],
    [/^is in (.+), which this system's iconv cannot convert$/,
      (name) => `jest w kodowaniu ${name}, którego iconv tego systemu nie umie przekształcić`],
  ],
};

// `english` through the first row of `table` whose pattern matches it, then
// through `then`; null when no row matches.
function translate(table, english, then = (translated) => translated) {
  for (const [pattern, make] of table) {
    const match = pattern.exec(english);
    if (!match) continue;
    const translated = make(...match.slice(1));
    return translated === null ? null : then(translated);
  }
  return null;
}

const $ = (id) => document.getElementById(id);
const encoder = new TextEncoder();
const decoder = new TextDecoder();

let language = 'en';
const text = (key, ...args) => {
  const value = kTexts[language][key];
  return typeof value === 'function' ? value(...args) : value;
};

// Each shown message remembers its key, so switching the language rewrites it.
function say(element, key, ...args) {
  element.dataset.message = key;
  element.dataset.messageArgs = JSON.stringify(args);
  element.textContent = key ? text(key, ...args) : '';
}

// A note or reason from the module, in English like brezlin-cli's, shown in
// the page's language; `before` (a place) goes ahead of it as it is.
const noteText = (note) => (language in kNotes && translate(kNotes[language], note)) || note;

function sayNote(element, note, before = '') {
  delete element.dataset.message;
  delete element.dataset.messageArgs;
  element.dataset.note = note;
  element.dataset.noteBefore = before;
  element.textContent = before + noteText(note);
}

function applyLanguage(chosen) {
  language = chosen;
  document.documentElement.lang = chosen;
  document.title = text('title');
  $('language').value = chosen;
  for (const element of document.querySelectorAll('[data-text]')) {
    element.textContent = text(element.dataset.text);
  }
  for (const element of document.querySelectorAll('[data-message]')) {
    say(element, element.dataset.message, ...JSON.parse(element.dataset.messageArgs));
  }
  for (const element of document.querySelectorAll('[data-note]')) {
    sayNote(element, element.dataset.note, element.dataset.noteBefore);
  }
  for (const option of $('style').options) option.textContent = text('styles')[option.value][0];
  $('style-help').textContent = text('styles')[$('style').value][1];
}

function browserLanguage() {
  for (const tag of navigator.languages ?? [navigator.language]) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (base in kTexts) return base;
  }
  return 'en';
}

const chosenStyle = () => kStyles.find((style) => style.value === $('style').value);

// Calling the modules: each input is written into the module's memory as
// (pointer, size); results are read back from its fields as bytes.
function call(module, name, ...inputs) {
  const pointers = inputs.map((bytes) => {
    const pointer = module._malloc(Math.max(bytes.length, 1));
    module.HEAPU8.set(bytes, pointer);
    return pointer;
  });
  try {
    return module[`_brezlin_${name}`](...inputs.flatMap((bytes, i) => [pointers[i], bytes.length]));
  } finally {
    pointers.forEach((pointer) => module._free(pointer));
  }
}

function field(module, i) {
  const start = module._brezlin_field(i);
  return module.HEAPU8.slice(start, start + module._brezlin_field_size(i));
}

const kDone = 0;
const kRefused = 1;

// A module's factory compiles its WebAssembly at once and hands back the
// module, with a promise of it being ready.
const start = (factory) => Promise.resolve().then(() => {
  const module = factory();
  return module.ready ?? module;
});

const snippetModule = start(globalThis.BrezlinSnippet);
let pagesModule = null;

// The page library is large, so it loads only once a page is to be protected or checked.
function loadPages() {
  pagesModule ??= new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = 'brezlin-pages.js';
    script.onload = () => start(globalThis.BrezlinPages).then(resolve, reject);
    script.onerror = () => reject(new Error('brezlin-pages.js did not load'));
    document.head.append(script);
  });
  return pagesModule;
}

// What a page with csp snippets or a csp-protected page needs beside it.
function showCspFiles(shown) {
  $('script-box').hidden = !shown;
  $('stylesheet-box').hidden = !shown || stylesheetBytes.length === 0;
}

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// --- The snippet ---

let snippetBytes = new Uint8Array();
let scriptBytes = new Uint8Array();
let stylesheetBytes = new Uint8Array();

// Whether this page runs under a policy that blocks inline scripts; the
// preview frame inherits the page's policy.
const inlineScriptsBlocked = (async () => {
  const policies = Array.from(
      document.querySelectorAll('meta[http-equiv="Content-Security-Policy" i]'), (meta) => meta.content);
  if (location.protocol === 'http:' || location.protocol === 'https:') {
    try {
      const response = await fetch(location.href, { method: 'HEAD', cache: 'no-store' });
      policies.push(...(response.headers.get('Content-Security-Policy') ?? '').split(','));
    } catch {
      // Without the headers, assume no policy: the preview then shows what the browser does.
    }
  }
  return policies.some((policy) => {
    const directives = new Map(policy.split(';').map((d) => d.trim().toLowerCase().split(/\s+/))
        .filter((words) => words[0]).map(([name, ...values]) => [name, values]));
    const sources = directives.get('script-src-elem') ?? directives.get('script-src') ??
        directives.get('default-src');
    if (!sources) return false;
    const overridden = sources.some((source) => source.startsWith("'nonce-") ||
        source.startsWith("'sha") || source === "'strict-dynamic'");
    return !sources.includes("'unsafe-inline'") || overridden;
  });
})();

function escapeAttribute(value) {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;');
}

// An empty frame, no note.
function clearPreview() {
  $('preview').srcdoc = '';
  $('preview').hidden = false;
  $('preview-note').hidden = true;
  say($('preview-note'), '');
}

async function showPreview(snippet, style) {
  const frame = $('preview');
  const note = $('preview-note');
  if (!style.files && await inlineScriptsBlocked) {
    frame.hidden = true;
    note.hidden = false;
    say(note, 'previewBlocked');
    return;
  }
  note.hidden = true;
  say(note, '');
  frame.hidden = false;
  let head = '';
  let tail = '';
  if (style.files) {
    if (location.protocol === 'file:') {
      // A sandboxed frame may load no file from disk; a page opened from
      // disk has no policy, so the files go in inline.
      if (stylesheetBytes.length > 0) head += `<style>${decoder.decode(stylesheetBytes)}</style>`;
      tail = `<script>${decoder.decode(scriptBytes)}</script>`;
    } else {
      // The frame's relative URLs resolve against this page, so these load
      // from this page's own origin, as a strict policy requires.
      if (stylesheetBytes.length > 0) head += '<link rel="stylesheet" href="brezlin.css">';
      head += '<script src="brezlin.js"></script>';
    }
  }
  frame.srcdoc = `<!DOCTYPE html><html lang="${escapeAttribute(language)}"><head>` +
      `<meta charset="utf-8">${head}</head><body><div>${snippet}</div>${tail}</body></html>`;
}

// The address of the snippet shown, or null: a change of style makes that
// snippet again in the new style.
let shownAddress = null;

async function makeSnippet(address) {
  const module = await snippetModule;
  const style = chosenStyle();
  say($('copy-status'), '');
  const status = call(module, 'snippet', encoder.encode(address), encoder.encode(style.value));
  if (status === kRefused) {
    say($('address-alert'), 'emptyAddress');
    snippetBytes = new Uint8Array();
    shownAddress = null;
    $('snippet').value = '';
    showCspFiles(false);
    clearPreview();
    $('address').focus();
    return;
  }
  say($('address-alert'), '');
  snippetBytes = field(module, 0);
  shownAddress = address;
  const snippet = decoder.decode(snippetBytes);
  $('snippet').value = snippet;
  showCspFiles(style.files);
  await showPreview(snippet, style);
}

async function copySnippet() {
  if (snippetBytes.length === 0) {
    // The reader's clipboard keeps what it held.
    say($('copy-status'), 'nothingToCopy');
    return;
  }
  try {
    // The module's bytes rather than the box's value: a text box reads CR LF as LF.
    await navigator.clipboard.writeText(decoder.decode(snippetBytes));
    say($('copy-status'), 'copied');
  } catch {
    say($('copy-status'), 'copyFailed');
  }
}

// --- Protect and check ---

// The file as opened, byte for byte, while the box still shows it unchanged:
// a text box would turn its CR LF into LF and could not hold other encodings.
let openedFile = null;
let protectedBytes = new Uint8Array();

async function openFile() {
  const file = $('page-file').files[0];
  if (!file) return;
  const bytes = new Uint8Array(await file.arrayBuffer());
  $('page').value = decoder.decode(bytes);
  openedFile = { name: file.name, bytes, shown: $('page').value };
}

function pageInput() {
  if (openedFile && $('page').value === openedFile.shown) return openedFile;
  return { name: 'page.html', bytes: encoder.encode($('page').value) };
}

async function withPages(work) {
  const input = pageInput();
  say($('page-alert'), '');
  if (input.bytes.length === 0) {
    say($('page-alert'), 'emptyPage');
    return;
  }
  say($('page-status'), 'loading');
  let module;
  try {
    module = await loadPages();
  } catch {
    pagesModule = null;
    say($('page-status'), '');
    say($('page-alert'), 'moduleFailed');
    return;
  }
  say($('page-status'), '');
  work(module, input);
}

// Items of "place<TAB>address<TAB>note" lines as brezlin-cli writes them,
// "place: address note", the note in the page's language.
function fillList(list, lines, noteOf = (note) => note) {
  list.replaceChildren(...lines.map((line) => {
    const item = document.createElement('li');
    const [place, ...rest] = line.split('\t');
    if (rest.length < 2) {
      item.textContent = line;
    } else {
      const note = rest.pop();
      sayNote(item, noteOf(note), `${place}: ${rest.join('\t')} `);
    }
    return item;
  }));
}

const lines = (bytes) => decoder.decode(bytes).split('\n').filter((line) => line !== '');

function protectPage(module, input) {
  const style = chosenStyle();
  $('check-result').hidden = true;
  const status = call(module, 'protect', input.bytes, encoder.encode(style.value));
  if (status !== kDone) {
    $('protect-result').hidden = true;
    if (status === kRefused) {
      sayNote($('page-alert'), decoder.decode(field(module, 2)));
    } else {
      say($('page-alert'), 'protectStyle');
    }
    return;
  }
  protectedBytes = field(module, 0);
  $('protected').value = decoder.decode(protectedBytes);
  const skipped = decoder.decode(field(module, 2));
  const unchanged = protectedBytes.length === input.bytes.length &&
      protectedBytes.every((byte, i) => byte === input.bytes[i]);
  const notes = lines(field(module, 1));
  if (skipped) {
    sayNote($('protect-summary'), skipped);
  } else if (notes.length > 0) {
    say($('protect-summary'), unchanged ? 'unchangedLeftAlone' : 'changedLeftAlone', notes.length);
  } else {
    say($('protect-summary'), unchanged ? 'unchanged' : 'changed');
  }
  fillList($('notes'), notes);
  $('notes').setAttribute('aria-label', text('leftAlone'));
  $('protect-result').hidden = false;
  showCspFiles(style.files);
}

function checkPage(module, input) {
  $('protect-result').hidden = true;
  call(module, 'check', input.bytes, encoder.encode(input.name));
  const findings = lines(field(module, 0));
  // Each line's last part is the readers that found the address.
  fillList($('findings'), findings, (readers) => `(found by: ${readers})`);
  if (findings.length === 0) {
    say($('findings-summary'), 'noFindings');
  } else {
    say($('findings-summary'), 'findings', findings.length);
  }
  $('check-result').hidden = false;
}

// --- Wiring ---

$('style').replaceChildren(...kStyles.map(({ value }) => new Option(value, value)));
applyLanguage(browserLanguage());
$('language').addEventListener('change', () => applyLanguage($('language').value));
$('style').addEventListener('change', () => {
  $('style-help').textContent = text('styles')[$('style').value][1];
  if (shownAddress !== null) makeSnippet(shownAddress);
});
$('snippet-form').addEventListener('submit', (event) => {
  event.preventDefault();
  makeSnippet($('address').value);
});
$('copy').addEventListener('click', copySnippet);
$('download-script').addEventListener('click', () => download(scriptBytes, 'brezlin.js', 'text/javascript'));
$('download-stylesheet').addEventListener('click', () => download(stylesheetBytes, 'brezlin.css', 'text/css'));
$('page-file').addEventListener('change', openFile);
// Whoever turns to the page box will protect or check: the library starts
// loading then, while the page is pasted or chosen.
for (const [id, event] of [['page', 'focus'], ['page-file', 'click']]) {
  $(id).addEventListener(event, () => loadPages().catch(() => { pagesModule = null; }), { once: true });
}
$('page').addEventListener('input', () => {
  if (openedFile && $('page').value !== openedFile.shown) openedFile = null;
});
$('protect').addEventListener('click', () => withPages(protectPage));
$('check').addEventListener('click', () => withPages(checkPage));
$('download').addEventListener('click', () =>
  download(protectedBytes, pageInput().name, 'text/html'));

snippetModule.then((module) => {
  module._brezlin_page_script();
  scriptBytes = field(module, 0);
  $('script').value = decoder.decode(scriptBytes);
  module._brezlin_page_stylesheet();
  stylesheetBytes = field(module, 0);
  $('stylesheet').value = decoder.decode(stylesheetBytes);
  // Tests and the benchmark wait for this.
  document.documentElement.dataset.ready = 'true';
});
