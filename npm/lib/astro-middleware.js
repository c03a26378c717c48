// The entry point the Astro integration adds with server output; its
// options come from the integration through a virtual module.
import options from 'virtual:brezlin-options';
import { createMiddleware } from './astro-server.js';

export const onRequest = createMiddleware(options);
