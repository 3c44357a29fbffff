import { describe, expect, it } from 'vitest';
import { caretPath, logoTimeline, TOKENS } from '../src/logo-timeline';

describe('logo timeline', () => {
  const tl = logoTimeline();

  it('ends typing at 4743.6 ms and lasts 2.2 s longer', () => {
    expect(tl.typingEnd).toBeCloseTo(4743.6, 6);
    expect(tl.hold).toBeCloseTo(6343.6, 6);
    expect(tl.faded).toBeCloseTo(6703.6, 6);
    expect(tl.cycle - tl.typingEnd).toBeCloseTo(2200, 6);
  });

  it('spaces tokens by 90 ms on a line and 200 ms between lines, each typed for at least 150 ms', () => {
    expect(tl.spans[0]).toEqual({ start: 380, end: 380 + 2.4 * 92 });
    for (let i = 1; i < TOKENS.length; i++) {
      const gap = tl.spans[i].start - tl.spans[i - 1].end;
      expect(gap).toBeCloseTo(TOKENS[i].y === TOKENS[i - 1].y ? 90 : 200, 6);
      const length = tl.spans[i].end - tl.spans[i].start;
      expect(length).toBeCloseTo(Math.max(150, 2.4 * TOKENS[i].w), 6);
    }
    // Token 7 (w 68) and token 11 (w 64) are the short ones that the 150 ms floor would catch.
    expect(tl.spans[10].end - tl.spans[10].start).toBeCloseTo(153.6, 6);
  });

  it('moves the caret along each token and jumps back after the fade', () => {
    const path = caretPath();
    const at = (t: number) => path.filter((p) => Math.abs(p.t - t) < 1e-9);
    expect(path[0]).toEqual({ t: 0, x: 316, y: 248 });
    const s2 = tl.spans[1].start;
    expect(at(s2 - 1)[0]).toMatchObject({ x: 326 + 92 + 19, y: 248 });
    expect(at(s2)[0]).toMatchObject({ x: 430, y: 248 });
    expect(at(tl.spans[1].end)[0]).toMatchObject({ x: 440 + 164 + 19 });
    expect(at(tl.faded)[0]).toMatchObject({ x: 298 + 64 + 19, y: 488 });
    expect(at(tl.faded + 1)[0]).toMatchObject({ x: 316, y: 248 });
    expect(path[path.length - 1].t).toBe(tl.cycle);
    for (let i = 1; i < path.length; i++) expect(path[i].t).toBeGreaterThanOrEqual(path[i - 1].t);
  });
});
