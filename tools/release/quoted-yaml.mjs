// A YAML writer for the fixed shape of the deployment manifests: maps with plain keys, sequences,
// strings and integers. Every string is written double-quoted, so that no reader takes a version
// such as 9.2 for a number or "no" for a boolean; anything else (floats, booleans, null, empty
// collections) is refused rather than written in a form that might read back differently.

// A sequence item preceded by a comment line (the comment is for people; readers skip it).
export class Commented {
  constructor(comment, value) {
    if (/[\r\n]/.test(comment)) throw new Error('a YAML comment must be one line');
    this.comment = comment;
    this.value = value;
  }
}

const plainKey = /^[A-Za-z][A-Za-z0-9]*$/;

// Returns `text` as a YAML double-quoted scalar that reads back as exactly `text`.
export function quote(text) {
  if (typeof text !== 'string') throw new TypeError('quote takes a string');
  if (!text.isWellFormed()) throw new Error(`text with a lone surrogate cannot be written: ${JSON.stringify(text)}`);
  let out = '"';
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (ch === '"') out += '\\"';
    else if (ch === '\\') out += '\\\\';
    else if (ch === '\t') out += '\\t';
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    // Other C0 and C1 controls and DEL are not printable in YAML; U+0085 is also a line break there.
    else if (cp < 0x20 || cp === 0x7f || (cp >= 0x80 && cp <= 0x9f)) out += `\\x${cp.toString(16).padStart(2, '0')}`;
    else if (cp === 0x2028) out += '\\L';
    else if (cp === 0x2029) out += '\\P';
    else if (cp === 0xfeff) out += '\\uFEFF';
    else out += ch;
  }
  return `${out}"`;
}

function scalar(value, where) {
  if (typeof value === 'string') return quote(value);
  if (Number.isSafeInteger(value)) return String(value);
  throw new Error(`${where}: only strings and integers are written, not ${JSON.stringify(value)}`);
}

function isCollection(value) {
  return Array.isArray(value) || (value !== null && typeof value === 'object');
}

function checkedKeys(map, where) {
  const keys = Object.keys(map);
  if (keys.length === 0) throw new Error(`${where}: an empty map is not written`);
  for (const key of keys) {
    if (!plainKey.test(key)) throw new Error(`${where}: key ${JSON.stringify(key)} is not a plain name`);
  }
  return keys;
}

function writeMap(map, indent, where, lines) {
  const pad = ' '.repeat(indent);
  for (const key of checkedKeys(map, where)) {
    const value = map[key];
    const at = where ? `${where}.${key}` : key;
    if (isCollection(value)) {
      lines.push(`${pad}${key}:`);
      writeNode(value, indent + 2, at, lines);
    } else {
      lines.push(`${pad}${key}: ${scalar(value, at)}`);
    }
  }
}

function writeSeq(items, indent, where, lines) {
  if (items.length === 0) throw new Error(`${where}: an empty sequence is not written`);
  const pad = ' '.repeat(indent);
  items.forEach((entry, index) => {
    const at = `${where}[${index}]`;
    let item = entry;
    if (item instanceof Commented) {
      lines.push(`${pad}# ${item.comment}`);
      item = item.value;
    }
    if (Array.isArray(item)) throw new Error(`${at}: a sequence directly inside a sequence is not written`);
    if (isCollection(item)) {
      // The first key goes on the dash line; the rest line up under it.
      const nested = [];
      writeMap(item, indent + 2, at, nested);
      nested[0] = `${pad}- ${nested[0].slice(indent + 2)}`;
      lines.push(...nested);
    } else {
      lines.push(`${pad}- ${scalar(item, at)}`);
    }
  });
}

function writeNode(value, indent, where, lines) {
  if (Array.isArray(value)) writeSeq(value, indent, where, lines);
  else writeMap(value, indent, where, lines);
}

// Returns the YAML text of the map `document`, each line ending in "\n", after the given comment
// lines (written as "# <line>").
export function toYaml(document, headerComments = []) {
  if (!isCollection(document) || Array.isArray(document)) throw new TypeError('a document is a map');
  const lines = headerComments.map((line) => {
    if (/[\r\n]/.test(line)) throw new Error('a YAML comment must be one line');
    return `# ${line}`;
  });
  if (lines.length > 0) lines.push('');
  writeMap(document, 0, '', lines);
  return `${lines.join('\n')}\n`;
}
