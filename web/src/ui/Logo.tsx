// The animated brand logo and its compact title-bar form.
import { useEffect, useRef, useState } from 'preact/hooks';
import { caretPath, logoTimeline, TOKENS } from '../logo-timeline';

let instances = 0;

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

export const prefersReducedMotion = () => typeof matchMedia === 'function' && matchMedia(REDUCED_MOTION).matches;

/** Whether the user prefers reduced motion, following a change of the setting while the page is open. */
function useReducedMotion(): boolean {
  const [reduced, setReduced] = useState(prefersReducedMotion);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const query = matchMedia(REDUCED_MOTION);
    const onChange = () => setReduced(query.matches);
    query.addEventListener('change', onChange);
    onChange();
    return () => query.removeEventListener('change', onChange);
  }, []);
  return reduced;
}

const COMPACT_BARS = [
  { x: 336, y: 272, w: 104, c: '#34d399' },
  { x: 492, y: 272, w: 176, c: '#22d3ee' },
  { x: 356, y: 352, w: 110, c: '#c084fc' },
  { x: 518, y: 352, w: 142, c: '#fbbf24' },
];

/** Creates the logo's animations, all on one shared start time so they stay in step. */
function animateLogo(root: SVGSVGElement): Animation[] {
  const tl = logoTimeline();
  const anims: Animation[] = [];
  const q = (sel: string) => root.querySelector(sel) as SVGElement;
  const loop = (el: Element, frames: Keyframe[], duration: number) =>
    anims.push(el.animate(frames, { duration, iterations: Infinity, easing: 'linear' }));
  const at = (ms: number) => ms / tl.cycle;

  root.querySelectorAll('.wipe').forEach((el, i) => {
    const { start, end } = tl.spans[i];
    loop(el, [
      { transform: 'scaleX(0)', offset: 0 },
      { transform: 'scaleX(0)', offset: at(start) },
      { transform: 'scaleX(1)', offset: at(end) },
      { transform: 'scaleX(1)', offset: 1 },
    ], tl.cycle);
  });
  loop(q('.code'), [
    { opacity: 1, offset: 0 },
    { opacity: 1, offset: at(tl.hold) },
    { opacity: 0, offset: at(tl.faded) },
    { opacity: 0, offset: 1 },
  ], tl.cycle);
  loop(q('.caret'), caretPath().map((p) => ({ transform: `translate(${p.x}px, ${p.y}px)`, offset: at(p.t) })), tl.cycle);
  loop(q('.caret-box'), [
    { opacity: 1, offset: 0 }, { opacity: 1, offset: 0.5 }, { opacity: 0, offset: 0.5 }, { opacity: 0, offset: 1 },
  ], 1050);
  loop(q('.sparkle'), [
    { transform: 'scale(1) rotate(0deg)', offset: 0 },
    { transform: 'scale(1) rotate(0deg)', offset: 0.64 },
    { transform: 'scale(1.35) rotate(45deg)', offset: 0.76 },
    { transform: 'scale(1) rotate(90deg)', offset: 0.88 },
    { transform: 'scale(1) rotate(90deg)', offset: 1 },
  ], 3600);
  loop(q('.figure'), [
    { transform: 'translateY(0)' }, { transform: 'translateY(0.9%)' }, { transform: 'translateY(0)' },
  ], 900);
  loop(q('.screen-glow'), [{ opacity: 1 }, { opacity: 0.62 }, { opacity: 1 }], 3200);

  const t0 = document.timeline.currentTime;
  for (const a of anims) a.startTime = t0;
  return anims;
}

export function Logo({ size, paused = false }: { size: number; paused?: boolean }) {
  const ref = useRef<SVGSVGElement>(null);
  const anims = useRef<Animation[]>([]);
  const id = useRef(`lg${++instances}`).current;
  const compact = size < 40;
  const reducedMotion = useReducedMotion();

  // Reduced motion, also when chosen while the page is open, cancels every animation: the logo
  // shows its still parts.
  useEffect(() => {
    if (compact || reducedMotion || !ref.current || typeof ref.current.animate !== 'function') return;
    anims.current = animateLogo(ref.current);
    if (paused) for (const a of anims.current) a.pause();
    return () => {
      for (const a of anims.current) a.cancel();
      anims.current = [];
    };
  }, [compact, reducedMotion]);

  useEffect(() => {
    for (const a of anims.current) {
      if (paused) a.pause();
      else a.play();
    }
  }, [paused]);

  const u = (name: string) => `url(#${id}${name})`;
  const outline = compact ? 16 : 6;
  return (
    <svg ref={ref} class={`logo${compact ? ' compact' : ''}`} width={size} height={size}
      viewBox={compact ? '64 64 896 896' : '0 0 1024 1024'} aria-hidden="true" data-paused={paused ? 'true' : 'false'}>
      <defs>
        <linearGradient id={`${id}tile`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#141c33" /><stop offset=".55" stop-color="#0b101e" /><stop offset="1" stop-color="#05070d" />
        </linearGradient>
        <radialGradient id={`${id}spill`} cx="512" cy="150" r="560" gradientUnits="userSpaceOnUse">
          <stop offset="0" stop-color="#67e8f9" stop-opacity=".34" />
          <stop offset=".45" stop-color="#8b5cf6" stop-opacity=".18" />
          <stop offset=".8" stop-color="#34d399" stop-opacity=".06" />
          <stop offset="1" stop-color="#34d399" stop-opacity="0" />
        </radialGradient>
        <linearGradient id={`${id}rim`} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#22d3ee" /><stop offset=".5" stop-color="#a78bfa" /><stop offset="1" stop-color="#34d399" />
        </linearGradient>
        <linearGradient id={`${id}screen`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color={compact ? '#0d2238' : '#09192b'} /><stop offset="1" stop-color="#071020" />
        </linearGradient>
        <linearGradient id={`${id}cloak`} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stop-color="#27314f" /><stop offset="1" stop-color="#0c1122" />
        </linearGradient>
        <radialGradient id={`${id}glow`} cx="512" cy="420" r="300" gradientUnits="userSpaceOnUse">
          <stop offset="0" stop-color="#67e8f9" stop-opacity=".16" /><stop offset="1" stop-color="#67e8f9" stop-opacity="0" />
        </radialGradient>
        {!compact && (
          <filter id={`${id}blur`} x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="6" /></filter>
        )}
        {!compact && TOKENS.map((t, i) => (
          <clipPath id={`${id}c${i}`} key={i}>
            <rect class="wipe" x={t.x - 10} y={t.y - 10} width={t.w + 20} height="20"
              style={{ transformOrigin: `${t.x - 10}px ${t.y}px`, transformBox: 'view-box' }} />
          </clipPath>
        ))}
      </defs>
      <rect x="64" y="64" width="896" height="896" rx="220" fill={u('tile')} />
      <rect x="64" y="64" width="896" height="896" rx="220" fill={u('spill')} />
      <rect x="70" y="70" width="884" height="884" rx="214" fill="none" stroke={u('rim')} stroke-width="12" />
      {!compact && (
        <g opacity=".5" stroke="#7f8ad6" stroke-width="8" stroke-linecap="round">
          <path d="M212 260v260M812 260v260" />
        </g>
      )}
      <rect x="248" y="212" width="528" height="354" rx="22" fill={u('screen')} />
      <rect class="screen-glow" x="248" y="212" width="528" height="354" rx="22" fill={u('glow')} />
      {!compact && (
        <g fill="#c8d2f0" opacity=".35"><circle cx="646" cy="232" r="5" /><circle cx="664" cy="232" r="5" /><circle cx="682" cy="232" r="5" /></g>
      )}
      <path d="M280 246L302 262L280 278" fill="none" stroke="#34d399" stroke-width={compact ? 26 : 16}
        stroke-linecap="round" stroke-linejoin="round" />
      {compact ? (
        <g stroke-width="44" stroke-linecap="round">
          {COMPACT_BARS.map((b) => <path key={b.x} d={`M${b.x} ${b.y}h${b.w}`} stroke={b.c} />)}
        </g>
      ) : (
        <g class="code">
          {TOKENS.map((t, i) => (
            <rect key={i} clip-path={`url(#${id}c${i})`} x={t.x - 10} y={t.y - 10} width={t.w + 20} height="20" rx="10"
              fill={t.color} opacity={t.opacity ?? 1} />
          ))}
        </g>
      )}
      {!compact && (
        <g class="caret" style={{ transform: `translate(${TOKENS[0].x - 10}px, ${TOKENS[0].y - 14}px)` }}>
          <g class="caret-box">
            <rect width="18" height="28" rx="4" fill="#34d399" filter={u('blur')} opacity=".7" />
            <rect width="18" height="28" rx="4" fill="#34d399" />
          </g>
        </g>
      )}
      {!compact && (
        <path class="sparkle" style={{ transformOrigin: '732px 262px', transformBox: 'view-box' }}
          d="M732 234Q736 258 760 262Q736 266 732 290Q728 266 704 262Q728 258 732 234Z" fill="#67e8f9" />
      )}
      <rect x="176" y="876" width="672" height="22" rx="11" fill="#1a2340" stroke="#2f3b63" stroke-width={compact ? 14 : 6} />
      <g class="figure" style={{ transformBox: 'fill-box' }}>
        {!compact && (
          <path d="M372 872C372 770 430 706 512 706C594 706 652 770 652 872" fill="none" stroke="#67e8f9"
            stroke-opacity=".35" stroke-width="18" filter={u('blur')} />
        )}
        <path d="M356 880C356 766 424 698 512 698C600 698 668 766 668 880Z" fill={u('cloak')}
          stroke="#4b5a8a" stroke-width={outline} stroke-linejoin="round" />
        <path d="M512 548C560 560 604 606 604 662C604 716 566 748 512 748C458 748 420 716 420 662C420 606 464 560 512 548Z"
          fill={u('cloak')} stroke="#5b6aa0" stroke-width={compact ? 20 : 6.5} stroke-linejoin="round" />
        <path d="M512 560C500 620 500 690 512 744" fill="none" stroke="#3a4770" stroke-width={outline} stroke-linecap="round" />
      </g>
    </svg>
  );
}
