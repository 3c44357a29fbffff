import '@fontsource-variable/outfit';
import './styles.css';
import { render } from 'preact';
import { Bridge, bridgeApi, bridgeUrl } from './bridge';
import { SetupController } from './controller';
import { demoApi, type DemoLog } from './demo';
import { installGuards } from './guards';
import type { SetupApi } from './types';
import { App } from './ui/App';

declare global {
  interface Window {
    setupDemo?: DemoLog;
  }
}

const params = new URLSearchParams(location.search);
const demo = params.get('demo');

async function connect(): Promise<SetupApi | null> {
  if (demo) {
    const log: DemoLog = { flags: demo.split(',').map((f) => f.trim().toLowerCase()), calls: [], exited: false };
    window.setupDemo = log;
    const pace = Number(params.get('pace') ?? '1');
    return demoApi(log.flags, log, Number.isFinite(pace) && pace >= 0 ? pace : 1);
  }
  const url = bridgeUrl(location.href);
  if (!url || typeof WebSocket !== 'function') return null;
  const bridge = await Bridge.connect(url, (u) => new WebSocket(u));
  return bridge ? bridgeApi(bridge) : null;
}

document.documentElement.classList.add('opaque');
installGuards();

const apiReady = connect();
const controller = new SetupController({ connect: () => apiReady });
window.addEventListener('keydown', (e) => controller.onKey(e));
render(<App c={controller} />, document.getElementById('setup')!);

// The host keeps the window hidden until the page has painted: two frames, then show.
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    if (!demo) void apiReady.then((api) => api?.show());
  }),
);

void controller.load();
