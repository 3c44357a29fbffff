// The setup window's content: title bar, brand panel, the screen of the current phase and the running dialog.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Choice, SetupController } from '../controller';
import { formatBytes, kindTexts, offersAction, pathPieces, progressView } from '../rules';
import {
  ArrowsIcon, CircleArrowsIcon, FolderIcon, GridIcon, MonitorIcon, PowerIcon, PuzzleIcon, RocketIcon, TickIcon,
} from './icons';
import { Logo } from './Logo';

const EXTENSION_TIP =
  'QORA Passwords fills your saved logins in Chrome, Edge and Firefox. Its page opens in your browser when setup finishes.';

function useController(c: SetupController) {
  const [, setTick] = useState(0);
  const rendered = c.v;
  useLayoutEffect(() => {
    const unsubscribe = c.subscribe(() => setTick((n) => n + 1));
    // A change between the first render and the subscription would otherwise be missed.
    if (c.v !== rendered) setTick((n) => n + 1);
    return unsubscribe;
  }, [c]);
  return c.v;
}

type Ctl = { c: SetupController };

/** A path (or a text holding paths) that wraps only after a backslash. */
function Path({ text }: { text: string }) {
  return <>{pathPieces(text).flatMap((piece, i) => (i > 0 ? [<wbr key={i} />, piece] : [piece]))}</>;
}

/** A whole-row switch; `children` (a control of the row's own) follow the switch in Tab order. */
function Switch({ c, choice, label, icon, hint, children }: Ctl & {
  choice: Choice; label: string; icon: ComponentChildren; hint?: string; children?: ComponentChildren;
}) {
  const on = c.v[choice] as boolean;
  const hintId = `${choice}-hint`;
  return (
    <div class={`switch-row${on ? ' on' : ''}${children ? ' has-extra' : ''}`} onClick={() => c.toggle(choice)}>
      <span class="tile">{icon}</span>
      <span class="switch-text">
        <span class="switch-label">{label}</span>
        {hint && <span class="switch-hint" id={hintId}>{hint}</span>}
      </span>
      <button type="button" class="switch" role="switch" aria-checked={on} aria-label={label}
        aria-describedby={hint ? hintId : undefined}>
        <span class="knob" />
      </button>
      {children && <span class="switch-extra">{children}</span>}
    </div>
  );
}

function StartModeChip({ c }: Ctl) {
  const { startMinimized, startup } = c.v;
  return (
    <button type="button" class="chip" disabled={!startup}
      title={startMinimized
        ? 'At sign-in the app opens minimized in the taskbar. Click to switch.'
        : 'At sign-in the app opens on screen. Click to switch.'}
      aria-label={startMinimized ? 'At sign-in: minimized. Click to switch.' : 'At sign-in: on screen. Click to switch.'}
      onClick={(e) => {
        e.stopPropagation();
        c.toggle('startMinimized');
      }}>
      <ArrowsIcon size={11} />
      {startMinimized ? 'Minimized' : 'On screen'}
    </button>
  );
}

function TitleBar({ c, inert }: Ctl & { inert: boolean }) {
  const { state, phase, api, tab } = c.v;
  const working = phase === 'working';
  return (
    // A tab can be neither dragged nor minimized by its page.
    <header class="titlebar" inert={inert}
      onPointerDown={(e) => {
        if (!tab && e.button === 0 && !(e.target as Element).closest('button')) void api?.startDragging();
      }}>
      <Logo size={18} />
      <span class="brand-name">QORA</span>
      <span class="badge">{state?.mode === 'uninstall' ? 'Uninstall' : 'Setup'}</span>
      <span class="grow" />
      {!tab && (
        <button type="button" class="orb minimize" aria-label="Minimize" onClick={() => void api?.minimize()}>
          <span class="orb-ball"><svg viewBox="0 0 10 10" aria-hidden="true"><path d="M2.5 5h5" /></svg></span>
        </button>
      )}
      <button type="button" class="orb close" aria-label="Close" disabled={working || phase === 'ended'}
        title={working ? 'Setup is working, please wait' : undefined} onClick={() => c.leave()}>
        <span class="orb-ball"><svg viewBox="0 0 10 10" aria-hidden="true"><path d="M3 3l4 4M7 3l-4 4" /></svg></span>
      </button>
    </header>
  );
}

function BrandPanel({ c }: Ctl) {
  const { state, phase } = c.v;
  return (
    <aside class="brand">
      <div class="halo" />
      <Logo size={132} paused={phase === 'done' || phase === 'error' || phase === 'ended'} />
      <h2 class="brand-heading">QORA</h2>
      <span class="pill">{state ? `Version ${state.version}` : '…'}</span>
      <p class="brand-line">Apps, cleanup, game saves and Windows tweaks, all in one place.</p>
      <span class="grow" />
      <p class="notice-line">Published by Nordvale · Per-user setup</p>
    </aside>
  );
}

function Footer({ children }: { children: ComponentChildren }) {
  return <div class="footer">{children}</div>;
}

/** An update setup over another version than the one it updates: what to run instead, and nothing to start. */
function WrongBase({ c }: Ctl) {
  const state = c.v.state!;
  const t = kindTexts('wrongBase', state);
  const full = `${state.product} ${state.version}`;
  return (
    <>
      <div class="title-row"><h1 tabIndex={-1}>{t.title}</h1></div>
      <p class="lead">{t.lead}</p>
      <div class="notice-box full-setup">
        <strong>Nothing was changed.</strong>
        {state.fullSetupUrl ? (
          <span>
            Get the full setup of {full} from{' '}
            <a class="mono selectable" href={state.fullSetupUrl} target="_blank" rel="noopener noreferrer">
              {state.fullSetupUrl}
            </a>
          </span>
        ) : (
          <span>Get the full setup of {full} where you got this update.</span>
        )}
      </div>
    </>
  );
}

function InstallOptions({ c }: Ctl) {
  const v = c.v;
  const state = v.state!;
  const kind = c.kind;
  if (kind === 'wrongBase') return <WrongBase c={c} />;
  const t = kindTexts(kind, state);
  return (
    <>
      <div class="title-row">
        <h1 tabIndex={-1}>{t.title}</h1>
        {kind === 'same' && <span class="pill same"><CircleArrowsIcon size={12} />Same version installed</span>}
      </div>
      <p class="lead">{t.lead}</p>
      <div class="section"><span class="section-label">Install location</span><span class="section-note">This account only</span></div>
      <div class={`location${v.folderError ? ' invalid' : ''}`}>
        <span class="tile"><FolderIcon size={14} /></span>
        <span class="path mono selectable" title={v.folder}>{v.folder}</span>
      </div>
      {v.folderError
        ? <p class="field-error" role="alert">{v.folderError}</p>
        : <p class="field-note">Needs {formatBytes(state.size)}</p>}
      <div class="section"><span class="section-label">Shortcuts and startup</span><span class="section-note">Choose how to access the app</span></div>
      <div class="grid">
        <Switch c={c} choice="desktop" label="Desktop shortcut" icon={<MonitorIcon />} />
        <Switch c={c} choice="startMenu" label="Start menu" icon={<GridIcon />} />
        <Switch c={c} choice="startup" label="Start with Windows" icon={<PowerIcon />}><StartModeChip c={c} /></Switch>
        <Switch c={c} choice="openWhenFinished" label="Open when finished" icon={<RocketIcon />} />
      </div>
    </>
  );
}

function UninstallOptions({ c }: Ctl) {
  const v = c.v;
  const state = v.state!;
  return (
    <>
      <div class="title-row"><h1 tabIndex={-1}>Uninstall {state.product}?</h1></div>
      <p class="lead">
        Version {state.version} · {formatBytes(state.size)} in{' '}
        <span class="mono selectable" title={state.dir}><Path text={state.dir} /></span>
      </p>
      <div class="card">
        <Switch c={c} choice="removeData" label="Also remove my settings and data"
          hint="Settings, sign-in, Game Saves setup and restore safety copies, caches. Your Game Saves backups are always kept."
          icon={<FolderIcon />} />
      </div>
      {v.appOpen && (
        <p class="open-notice"><span class="dot amber" />{state.product} is open. It will be closed first.</p>
      )}
    </>
  );
}

function OptionsScreen({ c }: Ctl) {
  const v = c.v;
  const uninstall = c.uninstall;
  const action = uninstall || offersAction(c.kind);
  return (
    <>
      <div class="options-body">{uninstall ? <UninstallOptions c={c} /> : <InstallOptions c={c} />}</div>
      <Footer>
        {!uninstall && action && v.state?.extensionUrl && (
          <button type="button" class={`ext-toggle${v.extension ? ' on' : ''}`} aria-pressed={v.extension}
            title={EXTENSION_TIP} onClick={() => c.toggle('extension')}>
            <PuzzleIcon size={14} />
            Browser extension
            <span class="tickbox">{v.extension && <TickIcon size={12} />}</span>
          </button>
        )}
        <span class="grow" />
        <button type="button" class={action ? 'btn' : 'btn large primary'} onClick={() => c.leave()}>
          {action ? 'Cancel' : 'Close'}
        </button>
        {action && (
          <button type="button" class={`btn large ${uninstall ? 'danger' : 'primary'}`} onClick={() => void c.start()}>
            {uninstall ? 'Uninstall' : kindTexts(c.kind, v.state).action}
          </button>
        )}
      </Footer>
    </>
  );
}

/** A step's mark as a screen reader names it. */
const STEP_MARKS: Record<string, string> = { done: 'Done', active: 'In progress', pending: 'Not started' };

function WorkingScreen({ c }: Ctl) {
  const v = c.v;
  const uninstall = c.uninstall;
  const p = progressView({
    uninstall, removeData: v.removeData, done: v.phase === 'done', stage: v.stage,
    files: v.fileProgress, product: v.state?.product ?? 'the app',
  });
  return (
    <>
      <div class="work-head">
        <h1 tabIndex={-1}>{uninstall ? 'Uninstalling…' : kindTexts(c.kind, v.state).working}</h1>
        <span class="percent" aria-live="polite">{p.percent}<small>%</small></span>
      </div>
      <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={p.percent}
        aria-label="Progress">
        <div class="fill" style={{ transform: `scaleX(${p.scale})` }}><span class="shine" /></div>
      </div>
      <p class="action-line">{p.action}</p>
      <p class="detail-line mono" title={p.detail}>{p.detail || '\u00a0'}</p>
      <ol class="card steps">
        {p.steps.map((s) => (
          <li key={s.label} class={`step ${s.mark}`} aria-current={s.mark === 'active' ? 'step' : undefined}>
            <span class="mark" role="img" aria-label={STEP_MARKS[s.mark]}>{s.mark === 'done' && <TickIcon size={12} />}</span>
            {s.label}
          </li>
        ))}
      </ol>
    </>
  );
}

function ResultMark({ ok }: { ok: boolean }) {
  return (
    <svg class={`result-mark ${ok ? 'ok' : 'fail'}`} width="76" height="76" viewBox="0 0 76 76" aria-hidden="true">
      <circle class="ring" cx="38" cy="38" r="34" pathLength="1" />
      <path class="glyph" pathLength="1" d={ok ? 'M24 39l9.5 9.5L53 29' : 'M27 27l22 22M49 27L27 49'} />
    </svg>
  );
}

function doneTitle(c: SetupController): string {
  return c.uninstall ? `${c.v.state!.product} was removed` : kindTexts(c.kind, c.v.state).done;
}

function errorTitle(c: SetupController): string {
  return !c.v.state ? 'Setup could not start' : c.uninstall ? 'Uninstall could not finish' : 'Setup could not finish';
}

const WARNINGS_TITLE = 'Installed, but some shortcuts are missing.';
const WARNINGS_END = 'Run the setup again to retry them.';

/** What the live region reads when a result screen appears: its heading, its text and the reason. */
function announcement(c: SetupController): string {
  const v = c.v;
  if (v.phase === 'error') return `${errorTitle(c)}. ${v.errorText}`;
  if (v.phase === 'ended') return `${endedTitle(c)}. ${ENDED_TEXT}`;
  if (v.phase !== 'done' || !v.state) return '';
  const lead = c.uninstall
    ? v.removeData ? 'Its settings and data were removed too.' : 'Your settings are kept, in case you come back.'
    : `${v.state.product} ${v.state.version} is ready in ${v.installedDir}`;
  const warnings = v.warnings.length > 0 ? [WARNINGS_TITLE, ...v.warnings, WARNINGS_END] : [];
  return [`${doneTitle(c)}.`, lead, ...warnings].join(' ');
}

function DoneScreen({ c }: Ctl) {
  const v = c.v;
  const state = v.state!;
  const uninstall = c.uninstall;
  const passiveWait = state.passive && !v.launchError;
  return (
    <>
      <div class="result">
        <ResultMark ok />
        <h1 tabIndex={-1}>{doneTitle(c)}</h1>
        <p class="lead">
          {uninstall
            ? v.removeData ? 'Its settings and data were removed too.' : 'Your settings are kept, in case you come back.'
            : <>{state.product} {state.version} is ready in <span class="mono selectable" title={v.installedDir}><Path text={v.installedDir} /></span></>}
        </p>
        {v.warnings.length > 0 && (
          // Scrolls when the warnings do not fit; focusable so that the keyboard can scroll it.
          <div class="notice-box scroller" role="status" tabIndex={0} aria-label="Missing shortcuts">
            <strong>{WARNINGS_TITLE}</strong>
            {v.warnings.map((w, i) => <span key={i}>{w}</span>)}
            <span>{WARNINGS_END}</span>
          </div>
        )}
        {v.launchError && (
          <div class="notice-box" role="alert">
            <strong>Installed successfully, but the app did not open.</strong>
            <span>{v.launchError}</span>
          </div>
        )}
      </div>
      <Footer>
        {passiveWait ? (
          <span class="passive-note"><span class="dot ok pulse" />{uninstall ? 'Closing…' : `Opening ${state.product}…`}</span>
        ) : !uninstall && !v.launchError ? (
          <div class="inline-switch">
            <Switch c={c} choice="openWhenFinished" label={`Open ${state.product}`} icon={<RocketIcon />} />
          </div>
        ) : v.launchError ? (
          <button type="button" class="btn" onClick={() => c.closeSetup()}>Close setup</button>
        ) : null}
        <span class="grow" />
        {!passiveWait && (
          <button type="button" class="btn large primary" disabled={v.finishing} onClick={() => void c.finish()}>
            {v.launchError ? 'Try again' : !uninstall && v.openWhenFinished ? 'Finish and open' : 'Finish'}
          </button>
        )}
      </Footer>
    </>
  );
}

function ErrorScreen({ c }: Ctl) {
  const v = c.v;
  return (
    <>
      <div class="result">
        <ResultMark ok={false} />
        <h1 tabIndex={-1}>{errorTitle(c)}</h1>
        <pre class="error-text mono selectable scroller" role="region" tabIndex={0} aria-label="Error details">
          <Path text={v.errorText} />
        </pre>
      </div>
      <Footer>
        <span class="grow" />
        <button type="button" class="btn" onClick={() => c.leave()}>Close</button>
        {/* Without its host the page can do nothing but close. */}
        {!v.connectionLost && (
          <button type="button" class="btn large primary" onClick={() => void c.tryAgain()}>Try again</button>
        )}
      </Footer>
    </>
  );
}

function UnavailableScreen({ c }: Ctl) {
  const { state } = c.v;
  return (
    <div class="center-col">
      <h1 tabIndex={-1}>Nothing to install</h1>
      {state && !state.ready ? (
        <p class="lead">
          This setup was built without the app inside. Pack the app into a payload and build the setup again with it.
        </p>
      ) : (
        <p class="lead">Open this page inside the setup, or add ?demo=install to preview it.</p>
      )}
    </div>
  );
}

const ENDED_TEXT = 'You can close this browser tab now.';
const endedTitle = (c: SetupController) => `${c.uninstall ? 'Uninstall' : 'Setup'} has ended`;

/** In a browser tab, after the setup has ended: only the user can close the tab. */
function EndedScreen({ c }: Ctl) {
  return (
    <div class="center-col">
      <h1 tabIndex={-1}>{endedTitle(c)}</h1>
      <p class="lead">{ENDED_TEXT}</p>
    </div>
  );
}

function RunningDialog({ c }: Ctl) {
  const names = c.v.runningNames!;
  const product = c.v.state?.product ?? 'QORA';
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    // Modal: Tab and Shift+Tab cycle through the dialog's buttons and never reach the page behind.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !dialog.current) return;
      e.preventDefault();
      const buttons = [...dialog.current.querySelectorAll<HTMLButtonElement>('button:not(:disabled)')];
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = at < 0 ? 0 : (at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
      buttons[next]?.focus();
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      before?.focus?.();
    };
  }, []);
  return (
    // A press on the dim overlay keeps the focus where it is.
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}>
      <div class="dialog" ref={dialog} role="alertdialog" aria-modal="true" aria-labelledby="running-title" aria-describedby="running-text">
        <h2 id="running-title">{product} is running</h2>
        <p id="running-text">It has to close before setup can go on. Anything unsaved in it may be lost.</p>
        <ul class="mono">{names.map((n) => <li key={n}>{n}</li>)}</ul>
        <div class="dialog-buttons">
          <button type="button" ref={cancel} class="btn" onClick={() => c.closeDialog()}>Cancel</button>
          <button type="button" class="btn primary" onClick={() => void c.run()}>Close it and continue</button>
        </div>
      </div>
    </div>
  );
}

export function App({ c }: Ctl) {
  const v = useController(c);
  const screens = {
    loading: () => <div class="center-col"><span class="ring-spinner" role="status" aria-label="Loading" /></div>,
    unavailable: UnavailableScreen,
    options: OptionsScreen,
    working: WorkingScreen,
    done: DoneScreen,
    error: ErrorScreen,
    ended: EndedScreen,
  } as const;
  const Screen = screens[v.phase];
  const uninstall = v.state?.mode === 'uninstall';
  useEffect(() => {
    document.title = uninstall ? `Uninstall ${v.state!.product}` : 'QORA Setup';
  }, [uninstall]);
  // Each new screen takes the focus to its heading, so that keyboard and screen-reader users start
  // there; at once, with the screen, so that no key press reaches the page's body in between.
  useLayoutEffect(() => {
    document.querySelector<HTMLElement>('main h1')?.focus();
  }, [v.phase]);
  const modal = v.runningNames != null;
  return (
    <div class="frame">
      <div class="backdrop" />
      {!v.appWindow && <TitleBar c={c} inert={modal} />}
      <div class="body" inert={modal}>
        <BrandPanel c={c} />
        <main class={`screen screen-${v.phase}`} key={v.phase} data-phase={v.phase}>
          <Screen c={c} />
        </main>
      </div>
      {v.runningNames && <RunningDialog c={c} />}
      {/* Present from the start: a region's later change is what screen readers announce. */}
      <div class="visually-hidden" aria-live="polite" aria-atomic="true" data-announce>{announcement(c)}</div>
    </div>
  );
}
