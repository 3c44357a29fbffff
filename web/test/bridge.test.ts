import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { WebSocket, WebSocketServer } from 'ws';
import { addressWithoutCode, Bridge, bridgeApi, bridgeUrl, LOST_TEXT, type SocketFactory } from '../src/bridge';
import { failureText, type ProgressEvent } from '../src/types';
import { standInHost } from '../e2e/standin-host.mjs';

const factory: SocketFactory = (url) => new WebSocket(url) as unknown as ReturnType<SocketFactory>;

let servers: Server[] = [];
const sockets = new Set<import('node:net').Socket>();
function track(server: Server): Server {
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  servers.push(server);
  return server;
}
afterEach(async () => {
  for (const s of sockets) s.destroy();
  await Promise.all(servers.map((s) => new Promise((r) => s.close(r))));
  servers = [];
});

/** A host on an ephemeral port whose bridge is at /T0K/bridge. */
async function host(onConnection: (ws: WebSocket) => void): Promise<string> {
  const wss = new WebSocketServer({ noServer: true });
  const server = createServer((_req, res) => res.writeHead(404).end());
  server.on('upgrade', (req, socket, head) => {
    if (req.url !== '/T0K/bridge') return socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    wss.handleUpgrade(req, socket, head, onConnection);
  });
  track(server);
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return `ws://127.0.0.1:${(server.address() as AddressInfo).port}/T0K/bridge`;
}

describe('bridgeUrl', () => {
  it.each([
    ['http://127.0.0.1:5123/abc123/installer.html', 'ws://127.0.0.1:5123/abc123/bridge'],
    ['http://127.0.0.1:5123/abc123/installer.html?demo=install#x', 'ws://127.0.0.1:5123/abc123/bridge'],
    ['https://example.test/a/b/installer.html', 'wss://example.test/a/b/bridge'],
    ['file:///C:/pages/installer.html', null],
  ])('%s', (page, want) => {
    expect(bridgeUrl(page)).toBe(want);
  });
});

// Catches the one-time code left in the page's address (and so in its history), and the other
// parameters or the fragment being lost with it.
describe('addressWithoutCode', () => {
  it.each([
    ['http://127.0.0.1:5123/abc/installer.html?code=0f0f', 'http://127.0.0.1:5123/abc/installer.html'],
    ['http://127.0.0.1:5123/abc/installer.html?demo=done&code=0f0f#x', 'http://127.0.0.1:5123/abc/installer.html?demo=done#x'],
    ['http://127.0.0.1:5123/abc/installer.html?code=1&code=2', 'http://127.0.0.1:5123/abc/installer.html'],
    ['http://127.0.0.1:5123/abc/installer.html', null],
    ['http://127.0.0.1:5123/abc/installer.html?xcode=1', null],
  ])('%s', (page, want) => {
    expect(addressWithoutCode(page)).toBe(want);
  });
});

describe('Bridge against a stand-in host', () => {
  it('matches replies to requests by id, also when they come back out of order', async () => {
    const url = await host((ws) => {
      const held: string[] = [];
      ws.on('message', (raw) => {
        const m = JSON.parse(String(raw));
        held.push(JSON.stringify({ id: m.id, ok: true, value: m.args.n * 10 }));
        if (held.length === 3) for (const r of held.reverse()) ws.send(r);
      });
    });
    const b = (await Bridge.connect(url, factory))!;
    expect(b).not.toBeNull();
    const values = await Promise.all([1, 2, 3].map((n) => b.invoke('times_ten', { n })));
    expect(values).toEqual([10, 20, 30]);
    b.close();
  });

  it('passes error replies on as the failure, and unknown commands get one too', async () => {
    const { handler } = standInHost({
      setup_check_folder: () => { throw 'Choose a full folder path, not a drive root.'; },
      setup_state: () => { throw new Error('Context is gone.'); },
    });
    const b = (await Bridge.connect(await host(handler), factory))!;
    const api = bridgeApi(b);
    await expect(api.checkFolder('C:\\')).rejects.toBe('Choose a full folder path, not a drive root.');
    const err = await api.state().catch((e) => e);
    expect(err).toEqual({ message: 'Context is gone.' });
    expect(failureText(err)).toBe('Context is gone.');
    await expect(b.invoke('setup_fly')).rejects.toBe('Unknown command: setup_fly');
    b.close();
  });

  it('delivers channel messages in sending order before the reply, and none after it', async () => {
    const events: ProgressEvent[] = [
      { event: 'stage', data: { stage: 'closingApp' } },
      { event: 'stage', data: { stage: 'copying' } },
      ...Array.from({ length: 200 }, (_, i) => ({ event: 'files' as const, data: { done: i + 1, total: 200, file: `f${i}` } })),
      { event: 'stage', data: { stage: 'finishing' } },
    ];
    let late: (() => void) | undefined;
    const { handler, requests } = standInHost({
      setup_install(args, ctx) {
        for (const e of events) ctx.send(args.onEvent, e);
        late = () => ctx.send(args.onEvent, { event: 'stage', data: { stage: 'preparing' } });
        return { dir: 'C:\\Q', warnings: ['w'] };
      },
      setup_state: () => 'ping',
    });
    const b = (await Bridge.connect(await host(handler), factory))!;
    const got: ProgressEvent[] = [];
    const result = await bridgeApi(b).install(
      { desktop: true, startMenu: false, startup: true, startMinimized: false, launch: true, extension: false },
      (e) => got.push(e as ProgressEvent),
    );
    expect(result).toEqual({ dir: 'C:\\Q', warnings: ['w'] });
    expect(got).toEqual(events);
    late!();
    await b.invoke('setup_state');
    expect(got).toHaveLength(events.length);
    expect(requests[0]).toEqual({
      cmd: 'setup_install',
      args: {
        request: { desktop: true, startMenu: false, startup: true, startMinimized: false, launch: true, extension: false },
        onEvent: { channel: 1 },
      },
    });
    b.close();
  });

  it('sends each command and window operation under its documented name and arguments', async () => {
    const names = ['setup_state', 'setup_check_folder', 'setup_running', 'setup_uninstall', 'setup_launch',
      'setup_open_extension', 'setup_exit', 'window_show', 'window_minimize', 'window_start_dragging'];
    const { handler, requests } = standInHost(Object.fromEntries(names.map((n) => [n, () => null])));
    const api = bridgeApi((await Bridge.connect(await host(handler), factory))!);
    await api.state();
    await api.checkFolder('C:\\A');
    await api.running('C:\\B');
    await api.uninstall({ removeData: true }, () => {});
    await api.launch();
    await api.openExtension();
    await api.exit();
    await api.show();
    await api.minimize();
    await api.startDragging();
    expect(requests).toEqual([
      { cmd: 'setup_state', args: {} },
      { cmd: 'setup_check_folder', args: { dir: 'C:\\A' } },
      { cmd: 'setup_running', args: { dir: 'C:\\B' } },
      { cmd: 'setup_uninstall', args: { request: { removeData: true }, onEvent: { channel: 1 } } },
      { cmd: 'setup_launch', args: {} },
      { cmd: 'setup_open_extension', args: {} },
      { cmd: 'setup_exit', args: {} },
      { cmd: 'window_show', args: {} },
      { cmd: 'window_minimize', args: {} },
      { cmd: 'window_start_dragging', args: {} },
    ]);
  });

  it('fails pending and later requests when the host goes away, and tells the page once', async () => {
    const url = await host((ws) => ws.on('message', () => ws.close()));
    const api = bridgeApi((await Bridge.connect(url, factory))!);
    let lost = 0;
    api.onLost(() => lost++);
    await expect(api.state()).rejects.toBe(LOST_TEXT);
    await expect(api.state()).rejects.toBe(LOST_TEXT);
    expect(lost).toBe(1);
  });

  // A close notice mistaken for a reply (or a reply for a notice) would close the window at the wrong time.
  it('passes on only the close notice, and only from frames without id or channel', async () => {
    const url = await host((ws) => ws.on('message', (raw) => {
      const { id } = JSON.parse(String(raw));
      ws.send(JSON.stringify({ notice: 'shake' }));
      ws.send(JSON.stringify({ channel: 9, notice: 'close' }));
      ws.send(JSON.stringify({ id: id + 100, notice: 'close' }));
      ws.send(JSON.stringify({ notice: 'close' }));
      ws.send(JSON.stringify({ id, ok: true, value: null }));
    }));
    const api = bridgeApi((await Bridge.connect(url, factory))!);
    let closes = 0;
    api.onCloseRequest(() => closes++);
    await api.exit();
    expect(closes).toBe(1);
  });

  it('counts a host without window_info as a plain window without a run', async () => {
    const older = standInHost({ window_info: () => { throw 'Unknown command: window_info'; } });
    const api = bridgeApi((await Bridge.connect(await host(older.handler), factory))!);
    expect(await api.windowInfo()).toEqual({ appWindow: false, tab: false, run: null });
  });

  // The run outlives the page that started it: a later page must see its last events, the rest live, and its reply.
  it('lets a second page follow a run that the first page started', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => { release = r; });
    const stand = standInHost({
      async setup_install(args, ctx) {
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'preparing' } });
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'copying' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 1, total: 4, file: 'a' } });
        ctx.send(args.onEvent, { event: 'files', data: { done: 2, total: 4, file: 'b' } });
        await gate;
        ctx.send(args.onEvent, { event: 'stage', data: { stage: 'finishing' } });
        return { dir: 'C:\\Q', warnings: [] };
      },
    }, { appWindow: true });
    const url = await host(stand.handler);
    const request = { desktop: true, startMenu: false, startup: false, startMinimized: true, launch: false, extension: true };

    const firstBridge = (await Bridge.connect(url, factory))!;
    const first = bridgeApi(firstBridge);
    expect(await first.windowInfo()).toEqual({ appWindow: true, tab: false, run: null });
    await expect(first.attach(() => {})).rejects.toBe('No run is in progress.');
    const firstEvents: unknown[] = [];
    void first.install(request, (e) => firstEvents.push(e)).catch(() => {});
    await expect.poll(() => firstEvents.length).toBe(4);
    firstBridge.close();

    const second = bridgeApi((await Bridge.connect(url, factory))!);
    expect(await second.windowInfo()).toEqual({ appWindow: true, tab: false, run: { request, finished: false } });
    const seen: unknown[] = [];
    const reply = second.attach((e) => {
      seen.push(e);
      if (seen.length === 2) release();
    });
    expect(await reply).toEqual({ dir: 'C:\\Q', warnings: [] });
    expect(seen).toEqual([
      { event: 'stage', data: { stage: 'copying' } },
      { event: 'files', data: { done: 2, total: 4, file: 'b' } },
      { event: 'stage', data: { stage: 'finishing' } },
    ]);

    const third = bridgeApi((await Bridge.connect(url, factory))!);
    expect((await third.windowInfo()).run).toEqual({ request, finished: true });
    const late: unknown[] = [];
    expect(await third.attach((e) => late.push(e))).toEqual({ dir: 'C:\\Q', warnings: [] });
    expect(late).toEqual([
      { event: 'stage', data: { stage: 'finishing' } },
      { event: 'files', data: { done: 2, total: 4, file: 'b' } },
    ]);
    expect(stand.requests.filter((r: { cmd: string }) => r.cmd === 'window_attach').map((r: { args: unknown }) => r.args))
      .toEqual([{ onEvent: { channel: 1 } }, { onEvent: { channel: 1 } }, { onEvent: { channel: 1 } }]);
  });

  it('gives no bridge when nothing answers, the upgrade is refused, or the host stays silent', async () => {
    const refused = (await host(() => {})).replace('/T0K/', '/other/');
    expect(await Bridge.connect(refused, factory)).toBeNull();
    const closedPort = await host(() => {});
    await new Promise((r) => { servers[servers.length - 1].close(r); servers.pop(); });
    expect(await Bridge.connect(closedPort, factory)).toBeNull();
    const silent = createServer();
    silent.on('upgrade', () => {}); // accepts the request, never answers
    track(silent);
    await new Promise<void>((r) => silent.listen(0, '127.0.0.1', r));
    const port = (silent.address() as AddressInfo).port;
    const started = Date.now();
    expect(await Bridge.connect(`ws://127.0.0.1:${port}/T0K/bridge`, factory, 300)).toBeNull();
    expect(Date.now() - started).toBeLessThan(3000);
  });
});
