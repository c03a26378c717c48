import type { Style } from './index.js';

export interface AstroOptions {
  style?: Style;
  scriptUrl?: string;
  stylesheetUrl?: string;
  /** With server output, protect pages rendered on demand (default true). */
  middleware?: boolean;
}

/** integrations: [brezlin({ style })] */
export default function brezlin(options?: AstroOptions): { name: string; hooks: Record<string, (...args: any[]) => unknown> };

/** The middleware the integration adds with server output, for other setups. */
export function createMiddleware(options?: AstroOptions): (context: any, next: () => Promise<Response>) => Promise<Response>;
