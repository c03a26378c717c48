// The middleware for pages an Astro server renders on demand: each HTML
// response, read whole, is protected as `brezlin-cli protect -` protects a
// page, with the charset and Content-Security-Policy of the response.
// Prerendered pages are protected in the build instead.
import { protect } from './index.js';

export function createMiddleware(options = {}) {
  const { style = 'strong', scriptUrl, stylesheetUrl } = options;
  return async function onRequest(context, next) {
    const response = await next();
    if (context.isPrerendered) return response;
    const type = response.headers.get('content-type') ?? '';
    if (!/^\s*text\/html\b/i.test(type) || response.body === null) return response;
    const bytes = new Uint8Array(await response.arrayBuffer());
    const result = protect(bytes, {
      style, scriptUrl, stylesheetUrl,
      charset: /;\s*charset\s*=\s*"?([^";\s]+)/i.exec(type)?.[1],
      csp: response.headers.get('content-security-policy') ?? undefined,
    });
    for (const finding of result.leftAlone) {
      console.warn(`[brezlin] ${context.url?.pathname}:${finding.line}:${finding.column}: ${finding.address} ${finding.reason}`);
    }
    const headers = new Headers(response.headers);
    headers.delete('content-length');
    return new Response(result.html, { status: response.status, statusText: response.statusText, headers });
  };
}
