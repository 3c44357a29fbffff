// The start-up benchmark's arithmetic and arguments, apart from Wine and the browser.

/** The median of the numbers (the mean of the middle two for an even count). */
export function median(values) {
  if (values.length === 0) throw new Error('no values for a median');
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** median(after) / median(before). */
export function medianRatio(after, before) {
  const base = median(before);
  if (!(base > 0)) throw new Error(`the "before" median is ${base}, not a time`);
  return median(after) / base;
}

/** min(after) / min(before): the runs that the machine's other work disturbed least. */
export function bestRatio(after, before) {
  const base = Math.min(...before);
  if (!(base > 0) || after.length === 0) throw new Error(`the "before" best is ${base}, not a time`);
  return Math.min(...after) / base;
}

/**
 * The order of the two builds in a round: before first in even rounds, after first in odd ones,
 * so that neither build always runs right after the other.
 */
export function roundOrder(round) {
  return round % 2 === 0 ? ['before', 'after'] : ['after', 'before'];
}

/** --rounds N --prefix P --before F --after F; every one required, rounds a whole number >= 1. */
export function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!['--rounds', '--prefix', '--before', '--after'].includes(name) || value === undefined) {
      throw new Error(`unexpected argument ${name}; usage: --rounds N --prefix <wine prefix> --before <folder> --after <folder>`);
    }
    options[name.slice(2)] = value;
  }
  for (const name of ['rounds', 'prefix', 'before', 'after']) {
    if (!options[name]) throw new Error(`--${name} is missing`);
  }
  if (!/^[1-9]\d*$/.test(options.rounds)) throw new Error(`--rounds must be a whole number of at least 1, not "${options.rounds}"`);
  options.rounds = Number(options.rounds);
  return options;
}
