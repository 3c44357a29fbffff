// Test harness: serves a built page set on 127.0.0.1 (ephemeral port) under a per-run token,
// optionally with a stand-in window host on the bridge socket, and launches Debian's chromium.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve } from 'node:path';
import { WebSocketServer } from 'ws';
import { chromium } from 'playwright-core';

/** The shipped page set. */
export const OUT_DIR = resolve(import.meta.dirname, '../../target/web-setup');
/** The same pages with the preview back end (?demo=...), built with `--mode preview`. */
export const PREVIEW_DIR = resolve(import.meta.dirname, '../../target/web-preview');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

/** Serves a built page set under /TOKEN/; bridge connections are refused unless a handler is set. */
export async function servePages(dir = OUT_DIR, token = 'tok3n') {
  /** @type {((socket: import('ws').WebSocket) => void) | null} */
  let bridgeHandler = null;
  const wss = new WebSocketServer({ noServer: true });
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    const prefix = `/${token}/`;
    if (!url.pathname.startsWith(prefix)) {
      res.writeHead(404).end();
      return;
    }
    const rel = normalize(url.pathname.slice(prefix.length));
    if (rel.startsWith('..')) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(join(dir, rel));
      res.writeHead(200, { 'content-type': TYPES[/** @type {keyof TYPES} */ (extname(rel))] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.on('upgrade', (req, socket, head) => {
    if (req.url !== `/${token}/bridge` || !bridgeHandler) {
      socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
      return;
    }
    const h = bridgeHandler;
    wss.handleUpgrade(req, socket, head, (ws) => h(ws));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    server,
    base: `http://127.0.0.1:${port}/${token}/`,
    onBridge: (/** @type {(socket: import('ws').WebSocket) => void} */ h) => {
      bridgeHandler = h;
    },
    close: () =>
      new Promise((r) => {
        for (const c of wss.clients) c.terminate();
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * Headless chromium hides scroll bars unless asked (`scrollbars`): the accessibility checks look at
 * the drawn bars, as a user's window shows them.
 */
export function launchChromium({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
}
