import '@fontsource-variable/outfit';
import './styles.css';
import { render } from 'preact';
import { addressWithoutCode, Bridge, bridgeApi, bridgeUrl } from './bridge';
import { SetupController } from './controller';
import { installGuards } from './guards';
import type { SetupApi } from './types';
import { App } from './ui/App';

/** The content area's size, which the page's layout is made for. */
const CONTENT = { width: 720, height: 480 };

async function connect(): Promise<SetupApi | null> {
  // Only the preview build carries the made-up back end; the shipped page ignores ?demo=.
  if (import.meta.env.MODE === 'preview') {
    const { previewApi } = await import('./demo');
    const api = previewApi(new URLSearchParams(location.search));
    if (api) return api;
  }
  const url = bridgeUrl(location.href);
  if (!url || typeof WebSocket !== 'function') return null;
  const bridge = await Bridge.connect(url, (u) => new WebSocket(u));
  return bridge ? bridgeApi(bridge) : null;
}

// The address's one-time code has been used up by this load; a reload goes by the cookie.
const cleanAddress = addressWithoutCode(location.href);
if (cleanAddress) history.replaceState(history.state, '', cleanAddress);

document.documentElement.classList.add('opaque');
installGuards();

const apiReady = connect();
const controller = new SetupController({
  connect: () => apiReady,
  // An app window's size is given for the whole window; the browser's own title bar and frame
  // come out of it, so the page grows its window by what is missing.
  fitWindow: () => window.resizeBy(CONTENT.width - window.innerWidth, CONTENT.height - window.innerHeight),
  closeWindow: () => window.close(),
});
window.addEventListener('keydown', (e) => controller.onKey(e));
// Closing the window during a run does not stop the run (the host opens the window again on it),
// but the user is asked first.
window.addEventListener('beforeunload', (e) => {
  if (controller.working) e.preventDefault();
});
render(<App c={controller} />, document.getElementById('setup')!);

// The host keeps the window hidden until the page has painted: two frames, then show.
requestAnimationFrame(() =>
  requestAnimationFrame(() => {
    void apiReady.then((api) => api?.show());
  }),
);

void controller.load();
