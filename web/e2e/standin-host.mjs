// A stand-in for the window host's side of the bridge, speaking the documented protocol:
// requests {id, cmd, args}; replies {id, ok, value|error}; channel messages {channel, message}.

/**
 * @typedef {{ send(channel: unknown, message: unknown): void }} HostContext
 * @typedef {(args: any, ctx: HostContext) => unknown} Command
 */

/**
 * Returns a connection handler for a WebSocket server and the log of requests it received.
 * A command that throws is answered with ok false and the thrown value as the error.
 * @param {Record<string, Command>} commands
 */
export function standInHost(commands) {
  /** @type {{ cmd: string, args: any }[]} */
  const requests = [];
  /** @param {import('ws').WebSocket} socket */
  const handler = (socket) => {
    socket.on('message', async (raw) => {
      let msg;
      try {
        msg = JSON.parse(String(raw));
      } catch {
        return;
      }
      if (typeof msg?.id !== 'number') return;
      requests.push({ cmd: msg.cmd, args: msg.args });
      const reply = (/** @type {object} */ body) => {
        if (socket.readyState === socket.OPEN) socket.send(JSON.stringify({ id: msg.id, ...body }));
      };
      const command = commands[msg.cmd];
      if (!command) {
        reply({ ok: false, error: `Unknown command: ${msg.cmd}` });
        return;
      }
      /** @type {HostContext} */
      const ctx = {
        send(channel, message) {
          const id = /** @type {any} */ (channel)?.channel;
          if (socket.readyState === socket.OPEN) socket.send(JSON.stringify({ channel: id, message }));
        },
      };
      try {
        const value = await command(msg.args ?? {}, ctx);
        reply({ ok: true, value: value ?? null });
      } catch (e) {
        reply({ ok: false, error: e instanceof Error ? { message: e.message } : e });
      }
    });
  };
  return { handler, requests };
}
