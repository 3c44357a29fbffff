// A stand-in for the window host's side of the bridge, speaking the documented protocol:
// requests {id, cmd, args}; replies {id, ok, value|error}; channel messages {channel, message};
// host notices {notice}. Like the real host it outlives a page: a run started by one socket goes
// on when that socket closes, and a later socket learns of it (window_info) and follows it
// (window_attach).

/**
 * @typedef {{ send(channel: unknown, message: unknown): void }} HostContext
 * @typedef {(args: any, ctx: HostContext) => unknown} Command
 * @typedef {{ ok: true, value: unknown } | { ok: false, error: unknown }} Reply
 * @typedef {{
 *   cmd: string, request: unknown, finished: boolean, stage?: unknown, files?: unknown,
 *   reply?: Reply, followers: Set<{ event(m: unknown): void, done(r: Reply): void }>
 * }} Run
 */

const RUN_COMMANDS = new Set(['setup_install', 'setup_uninstall']);

/**
 * Returns a connection handler for a WebSocket server, the log of requests it received and a way
 * to send notices. A command that throws is answered with ok false and the thrown value as the
 * error (an Error as {message}). Options: `appWindow` and `tab` for window_info; `closeOnExit` (default true)
 * sends the "close" notice after a setup_exit that the host does not ignore.
 * @param {Record<string, Command>} commands
 * @param {{ appWindow?: boolean, tab?: boolean, closeOnExit?: boolean }} [options]
 */
export function standInHost(commands, options = {}) {
  const { appWindow = false, tab = false, closeOnExit = true } = options;
  /** @type {{ cmd: string, args: any }[]} */
  const requests = [];
  /** @type {Set<import('ws').WebSocket>} */
  const sockets = new Set();
  /** @type {Run | null} */
  let run = null;

  /** @param {import('ws').WebSocket} socket @param {object} frame */
  const send = (socket, frame) => {
    if (socket.readyState === socket.OPEN) socket.send(JSON.stringify(frame));
  };

  /** @param {any} args @param {string} cmd @returns {Promise<Reply>} */
  async function perform(cmd, args, /** @type {HostContext} */ ctx) {
    try {
      const value = await commands[cmd](args, ctx);
      return { ok: true, value: value ?? null };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? { message: e.message } : e };
    }
  }

  /** A run keeps its last stage and files events and its reply for pages that attach later. */
  async function startRun(/** @type {string} */ cmd, /** @type {any} */ args, /** @type {import('ws').WebSocket} */ socket) {
    /** @type {Run} */
    const r = { cmd, request: args.request, finished: false, followers: new Set() };
    run = r;
    const ctx = {
      send(/** @type {any} */ channel, /** @type {any} */ message) {
        if (message?.event === 'stage') r.stage = message;
        else if (message?.event === 'files') r.files = message;
        send(socket, { channel: channel?.channel, message });
        for (const f of r.followers) f.event(message);
      },
    };
    const reply = await perform(cmd, args, ctx);
    r.finished = true;
    r.reply = reply;
    for (const f of r.followers) f.done(reply);
    r.followers.clear();
    return reply;
  }

  /** @param {any} args @param {import('ws').WebSocket} socket @returns {Promise<Reply>} */
  function attach(args, socket) {
    if (!run) return Promise.resolve({ ok: false, error: 'No run is in progress.' });
    const channel = args.onEvent?.channel;
    for (const kept of [run.stage, run.files]) if (kept) send(socket, { channel, message: kept });
    if (run.finished) return Promise.resolve(/** @type {Reply} */ (run.reply));
    const r = run;
    return new Promise((resolve) => {
      r.followers.add({ event: (message) => send(socket, { channel, message }), done: resolve });
    });
  }

  /** @param {import('ws').WebSocket} socket */
  const handler = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('message', async (raw) => {
      let msg;
      try {
        msg = JSON.parse(String(raw));
      } catch {
        return;
      }
      if (typeof msg?.id !== 'number') return;
      const args = msg.args ?? {};
      requests.push({ cmd: msg.cmd, args: msg.args });
      const busy = run !== null && !run.finished;
      /** @type {Reply} */
      let reply;
      if (msg.cmd === 'window_info' && !commands.window_info) {
        const info = run && { cmd: run.cmd, request: run.request, finished: run.finished };
        reply = { ok: true, value: { appWindow, tab, run: info } };
      } else if (msg.cmd === 'window_attach' && !commands.window_attach) {
        reply = await attach(args, socket);
      } else if (msg.cmd === 'setup_exit' && !commands.setup_exit) {
        reply = { ok: true, value: null };
      } else if (!commands[msg.cmd]) {
        reply = { ok: false, error: `Unknown command: ${msg.cmd}` };
      } else if (RUN_COMMANDS.has(msg.cmd)) {
        reply = busy ? { ok: false, error: 'Setup is already working.' } : await startRun(msg.cmd, args, socket);
      } else {
        reply = await perform(msg.cmd, args, {
          send: (/** @type {any} */ channel, message) => send(socket, { channel: channel?.channel, message }),
        });
      }
      send(socket, { id: msg.id, ...reply });
      if (msg.cmd === 'setup_exit' && closeOnExit && !busy) send(socket, { notice: 'close' });
    });
  };

  return {
    handler,
    requests,
    /** Sends a notice frame to every open page. */
    notify: (/** @type {string} */ notice) => {
      for (const s of sockets) send(s, { notice });
    },
    /** Closes every page's socket, as a host that went away. */
    drop: () => {
      for (const s of sockets) s.terminate();
    },
  };
}
