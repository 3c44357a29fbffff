// Geometry and timeline of the animated logo's typed code lines (units of a 1024 drawing space, times in ms).

export interface Token {
  x: number;
  y: number;
  w: number;
  color: string;
  opacity?: number;
}

export const TOKENS: readonly Token[] = [
  { x: 326, y: 262, w: 92, color: '#34d399' },
  { x: 440, y: 262, w: 164, color: '#22d3ee' },
  { x: 334, y: 310, w: 76, color: '#c084fc' },
  { x: 432, y: 310, w: 196, color: '#e2e8f0', opacity: 0.78 },
  { x: 334, y: 358, w: 132, color: '#38bdf8' },
  { x: 488, y: 358, w: 108, color: '#fbbf24' },
  { x: 618, y: 358, w: 68, color: '#34d399', opacity: 0.65 },
  { x: 374, y: 406, w: 142, color: '#818cf8' },
  { x: 538, y: 406, w: 84, color: '#22d3ee', opacity: 0.75 },
  { x: 334, y: 454, w: 88, color: '#c084fc' },
  { x: 298, y: 502, w: 64, color: '#34d399' },
];

export interface Timeline {
  spans: { start: number; end: number }[];
  typingEnd: number;
  hold: number;
  faded: number;
  cycle: number;
}

export function logoTimeline(tokens: readonly Token[] = TOKENS): Timeline {
  let t = 380;
  const spans: { start: number; end: number }[] = [];
  tokens.forEach((tok, i) => {
    if (i > 0) t += tok.y === tokens[i - 1].y ? 90 : 200;
    const start = t;
    t += Math.max(150, 2.4 * tok.w);
    spans.push({ start, end: t });
  });
  const hold = t + 1600;
  const faded = hold + 360;
  return { spans, typingEnd: t, hold, faded, cycle: faded + 240 };
}

/** Caret's left edge and top at each moment where its path changes, for one cycle. */
export function caretPath(tokens: readonly Token[] = TOKENS, tl: Timeline = logoTimeline(tokens)): { t: number; x: number; y: number }[] {
  const before = (tok: Token) => ({ x: tok.x - 10, y: tok.y - 14 });
  const after = (tok: Token) => ({ x: tok.x + tok.w + 19, y: tok.y - 14 });
  const points: { t: number; x: number; y: number }[] = [{ t: 0, ...before(tokens[0]) }];
  tokens.forEach((tok, i) => {
    const { start, end } = tl.spans[i];
    if (i > 0) points.push({ t: start - 1, ...after(tokens[i - 1]) });
    points.push({ t: start, ...before(tok) }, { t: end, ...after(tok) });
  });
  const last = tokens[tokens.length - 1];
  points.push({ t: tl.faded, ...after(last) }, { t: tl.faded + 1, ...before(tokens[0]) }, { t: tl.cycle, ...before(tokens[0]) });
  return points;
}
