// A page's text as a harvester that decodes like a browser reads it: the
// byte order mark, else the charset its first kilobyte declares, else UTF-8.
// Node's TextDecoder knows the browsers' labels; finding the label here is
// rougher than a browser's prescan, which is enough for the fixture pages.
export function pageText(bytes) {
  const head = bytes.subarray(0, 1024).toString('latin1');
  let label = 'utf-8';
  if (head.startsWith('\xEF\xBB\xBF')) label = 'utf-8';
  else if (head.startsWith('\xFF\xFE')) label = 'utf-16le';
  else if (head.startsWith('\xFE\xFF')) label = 'utf-16be';
  else {
    const meta = /<meta\b[^>]*?charset\s*=\s*["']?\s*([\w.:-]+)/i.exec(head);
    if (meta && !/^utf-16/i.test(meta[1])) label = meta[1];
  }
  try {
    return new TextDecoder(label).decode(bytes);
  } catch {
    return new TextDecoder('utf-8').decode(bytes);
  }
}
