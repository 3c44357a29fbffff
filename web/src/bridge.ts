// The page's only way to the setup back end: one WebSocket to the window host,
// carrying requests with ids, their replies, channel messages and window operations.
import { readWindowInfo } from './records';
import type { InstallRequest, InstallResult, SetupApi, UninstallRequest } from './types';

export const LOST_TEXT = 'The connection to the setup window was lost.';

interface SocketLike {
  readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

export type SocketFactory = (url: string) => SocketLike;

/**
 * The page's address without the one-time `code` that opened it (the host has exchanged it for a
 * cookie on the first load), or null when it carries none: the history is to keep no copy.
 */
export function addressWithoutCode(pageHref: string): string | null {
  const url = new URL(pageHref);
  if (!url.searchParams.has('code')) return null;
  url.searchParams.delete('code');
  return url.href;
}

/** The bridge address beside the page (ws://HOST/TOKEN/bridge), or null when the page is not served over HTTP. */
export function bridgeUrl(pageHref: string): string | null {
  const url = new URL(pageHref);
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  const ws = new URL('bridge', url);
  ws.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  ws.search = '';
  ws.hash = '';
  return ws.href;
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

export class Bridge {
  private nextId = 1;
  private nextChannel = 1;
  private pending = new Map<number, Pending>();
  private channels = new Map<number, (message: unknown) => void>();
  private closed = false;
  /** Called once when the socket closes (not after `close`). */
  onLost: (() => void) | null = null;
  /** Called with each host notice: a frame with `notice` and neither `id` nor `channel`. */
  onNotice: ((notice: string) => void) | null = null;

  private constructor(private socket: SocketLike) {
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onclose = () => this.lost();
    socket.onerror = () => {};
  }

  /** Opens the bridge; null when no window host answers within the time limit. */
  static connect(url: string, factory: SocketFactory, timeoutMs = 3000): Promise<Bridge | null> {
    return new Promise((resolve) => {
      let socket: SocketLike;
      try {
        socket = factory(url);
      } catch {
        resolve(null);
        return;
      }
      const fail = () => {
        clearTimeout(timer);
        socket.onopen = socket.onclose = null;
        socket.onerror = () => {};
        try {
          socket.close();
        } catch {
          /* already gone */
        }
        resolve(null);
      };
      const timer = setTimeout(fail, timeoutMs);
      socket.onerror = fail;
      socket.onclose = fail;
      socket.onopen = () => {
        clearTimeout(timer);
        resolve(new Bridge(socket));
      };
    });
  }

  /** Sends one request; resolves with the reply's value or rejects with its error. */
  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (this.closed) return Promise.reject(LOST_TEXT);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.socket.send(JSON.stringify({ id, cmd, args }));
      } catch {
        this.pending.delete(id);
        reject(LOST_TEXT);
      }
    });
  }

  /** A new channel; pass `arg` as the command argument, call `close` once the command has replied. */
  channel(handler: (message: unknown) => void): { arg: { channel: number }; close(): void } {
    const id = this.nextChannel++;
    this.channels.set(id, handler);
    return { arg: { channel: id }, close: () => this.channels.delete(id) };
  }

  close(): void {
    this.onLost = null;
    this.socket.close();
    this.lost();
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: { id?: unknown; ok?: unknown; value?: unknown; error?: unknown; channel?: unknown; message?: unknown; notice?: unknown };
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.channel === 'number') {
      this.channels.get(msg.channel)?.(msg.message);
      return;
    }
    if (msg.id === undefined && msg.channel === undefined) {
      if (typeof msg.notice === 'string') this.onNotice?.(msg.notice);
      return;
    }
    if (typeof msg.id !== 'number') return;
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.ok === true) p.resolve(msg.value ?? null);
    else p.reject(msg.error);
  }

  private lost(): void {
    if (this.closed) return;
    this.closed = true;
    this.channels.clear();
    for (const p of this.pending.values()) p.reject(LOST_TEXT);
    this.pending.clear();
    this.onLost?.();
  }
}

async function withChannel<T>(
  bridge: Bridge,
  cmd: string,
  args: Record<string, unknown>,
  onEvent: (message: unknown) => void,
): Promise<T> {
  const ch = bridge.channel(onEvent);
  try {
    return (await bridge.invoke(cmd, { ...args, onEvent: ch.arg })) as T;
  } finally {
    ch.close();
  }
}

/** The eight commands and the window operations over an open bridge. */
export function bridgeApi(bridge: Bridge): SetupApi {
  const ignore = (p: Promise<unknown>) => p.then(() => undefined, () => undefined);
  return {
    // An older host answers "Unknown command: window_info"; like any failure here, that means a
    // plain window without a run.
    windowInfo: () => bridge.invoke('window_info').then(readWindowInfo, () => readWindowInfo(null)),
    state: () => bridge.invoke('setup_state'),
    checkFolder: (dir) => bridge.invoke('setup_check_folder', { dir }) as Promise<null>,
    running: (dir) => bridge.invoke('setup_running', { dir }) as Promise<string[]>,
    install: (request: InstallRequest, onEvent) => withChannel<InstallResult>(bridge, 'setup_install', { request }, onEvent),
    uninstall: (request: UninstallRequest, onEvent) => withChannel<null>(bridge, 'setup_uninstall', { request }, onEvent),
    attach: (onEvent) => withChannel<unknown>(bridge, 'window_attach', {}, onEvent),
    launch: () => bridge.invoke('setup_launch') as Promise<null>,
    openExtension: () => bridge.invoke('setup_open_extension') as Promise<null>,
    exit: () => bridge.invoke('setup_exit') as Promise<null>,
    show: () => ignore(bridge.invoke('window_show')),
    minimize: () => ignore(bridge.invoke('window_minimize')),
    startDragging: () => ignore(bridge.invoke('window_start_dragging')),
    onLost: (fn) => {
      bridge.onLost = fn;
    },
    onCloseRequest: (fn) => {
      bridge.onNotice = (notice) => notice === 'close' && fn();
    },
  };
}
