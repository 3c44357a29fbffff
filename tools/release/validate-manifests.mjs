#!/usr/bin/env node
// Checks a winget manifest set before it is published:
//
//   node validate-manifests.mjs <folder> --setup <file>
//
// The folder must hold one version, one installer and one default-locale manifest (and no other
// YAML file). Each must be one YAML document that is valid against its published schema kept in
// the tree, carry its schema comment first and have every value but the return codes quoted; the
// three must agree on identifier, version, locale and manifest version; the Apps-and-features
// entries must repeat the package version and product code; and every installer's SHA-256 must be
// that of the setup file. Prints each check it passed; exit code 0 when all pass, 1 when one
// fails (each failure names the file and the path in it), 2 for bad arguments.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, realpathSync, statSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';
import { LineCounter, isMap, isScalar, isSeq, parseAllDocuments } from 'yaml';
import { MANIFEST_TYPES, MANIFEST_VERSION, loadSchema, schemaComment } from './winget-schemas.mjs';

const DRAFT_07 = 'http://json-schema.org/draft-07/schema#';

// Plain (unquoted) scalars are allowed only for the installer's exit codes, which the schema
// types as integers; every other value is text and must be quoted.
const INTEGER_KEYS = new Set(['InstallerReturnCode', 'InstallerSuccessCodes']);

function dotted(segments) {
  let out = '';
  for (const segment of segments) {
    if (typeof segment === 'number') out += `[${segment}]`;
    else out += out ? `.${segment}` : segment;
  }
  return out || '(top level)';
}

function pointerToDotted(pointer) {
  if (!pointer) return '(top level)';
  const segments = pointer
    .split('/')
    .slice(1)
    .map((s) => s.replace(/~1/g, '/').replace(/~0/g, '~'))
    .map((s) => (/^(0|[1-9][0-9]*)$/.test(s) ? Number(s) : s));
  return dotted(segments);
}

// The validator for draft-07 schemas. The schemas use union types such as ["string", "null"]
// and the integer format "long", which the JSON Schema formats leave to the application.
function makeAjv() {
  const ajv = new Ajv({ allErrors: true, strict: true, allowUnionTypes: true });
  addFormats(ajv, ['date']);
  ajv.addFormat('long', { type: 'number', validate: (n) => Number.isInteger(n) });
  return ajv;
}

let compiledSchemas;

function compileSchemas() {
  if (compiledSchemas) return compiledSchemas;
  const ajv = makeAjv();
  const compiled = {};
  for (const type of MANIFEST_TYPES) {
    const kept = loadSchema(type);
    if (kept.schema.$schema !== DRAFT_07) {
      throw new Error(`the schema ${kept.file} declares ${kept.schema.$schema}, but this check reads draft-07 schemas`);
    }
    compiled[type] = { ...kept, validate: ajv.compile(kept.schema) };
  }
  compiledSchemas = compiled;
  return compiled;
}

function sha256Of(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex').toUpperCase();
}

// Collects the values of a parsed document that are not quoted, with their paths and lines.
function unquotedValues(node, path, lineOf, out) {
  if (isMap(node)) {
    for (const pair of node.items) {
      const key = isScalar(pair.key) ? String(pair.key.value) : String(pair.key);
      unquotedValues(pair.value, [...path, key], lineOf, out);
    }
  } else if (isSeq(node)) {
    node.items.forEach((item, index) => unquotedValues(item, [...path, index], lineOf, out));
  } else if (isScalar(node)) {
    if (node.type === 'QUOTE_DOUBLE' || node.type === 'QUOTE_SINGLE') return;
    const owner = path.findLast((segment) => typeof segment === 'string');
    if (node.type === 'PLAIN' && Number.isInteger(node.value) && INTEGER_KEYS.has(owner)) return;
    out.push({ path: dotted(path), line: lineOf(node), value: node.source ?? String(node.value) });
  } else {
    // An empty value or an alias: neither is a quoted string.
    out.push({ path: dotted(path), line: node?.range ? lineOf(node) : undefined, value: node ? 'an alias' : 'nothing' });
  }
}

function readManifest(folder, name) {
  const file = join(folder, name);
  const text = readFileSync(file, 'utf8');
  const lineCounter = new LineCounter();
  const documents = parseAllDocuments(text, { lineCounter, prettyErrors: true, uniqueKeys: true });
  const problems = [];
  if (!Array.isArray(documents) || documents.length !== 1) {
    problems.push(`${name}: must hold exactly one YAML document`);
    return { name, text, problems };
  }
  const [document] = documents;
  for (const error of [...document.errors, ...document.warnings]) {
    problems.push(`${name}: YAML ${error.message.split('\n')[0]}`);
  }
  if (problems.length > 0 || !isMap(document.contents)) {
    if (problems.length === 0) problems.push(`${name}: the document is not a map of keys`);
    return { name, text, problems };
  }
  const lineOf = (node) => lineCounter.linePos(node.range[0]).line;
  return { name, text, document, data: document.toJS(), lineOf, problems };
}

// Checks the manifest set in `folder` against the setup file at `setupPath`. Returns
// { passed: [text], failures: [text] }; throws only when the kept schemas cannot be read.
export function validateManifestFolder(folder, setupPath) {
  const passed = [];
  const failures = [];
  const schemas = compileSchemas();

  const names = readdirSync(folder)
    .filter((name) => /\.ya?ml$/i.test(name))
    .sort();
  const byType = {};
  let unreadable = 0;
  for (const name of names) {
    const manifest = readManifest(folder, name);
    failures.push(...manifest.problems);
    if (!manifest.data) {
      unreadable += 1;
      continue;
    }
    const type = manifest.data.ManifestType;
    if (!MANIFEST_TYPES.includes(type)) {
      failures.push(`${name}: ManifestType ${JSON.stringify(type)} is not one of ${MANIFEST_TYPES.join(', ')}`);
    } else if (byType[type]) {
      failures.push(`${name}: a second ${type} manifest beside ${byType[type].name}`);
    } else {
      byType[type] = manifest;
    }
  }
  // A type is missing only if every file could be read; otherwise the unreadable one may be it.
  for (const type of MANIFEST_TYPES) {
    if (!byType[type] && unreadable === 0) {
      failures.push(`${folder}: no ${type} manifest (ManifestType: "${type}")`);
    }
  }

  for (const type of MANIFEST_TYPES) {
    const manifest = byType[type];
    if (!manifest) continue;
    const { id, validate } = schemas[type];
    const { name, data } = manifest;

    const firstLine = manifest.text.split(/\r?\n/, 1)[0];
    if (firstLine.toLowerCase() !== `# ${schemaComment(id)}`.toLowerCase()) {
      failures.push(`${name}: line 1 must be "# ${schemaComment(id)}", not ${JSON.stringify(firstLine)}`);
    }

    if (validate(data)) {
      passed.push(`${name}: valid against the ${type} schema ${id}`);
    } else {
      for (const error of validate.errors) {
        const allowed = error.params?.allowedValues ? ` (${error.params.allowedValues.join(', ')})` : '';
        failures.push(`${name}: ${pointerToDotted(error.instancePath)} ${error.message}${allowed}`);
      }
    }

    const unquoted = [];
    unquotedValues(manifest.document.contents, [], manifest.lineOf, unquoted);
    if (unquoted.length === 0) {
      passed.push(`${name}: every string value is quoted`);
    } else {
      for (const { path, line, value } of unquoted) {
        const where = line ? ` (line ${line})` : '';
        failures.push(`${name}: ${path}${where} is not quoted: ${value} must be written as a quoted string`);
      }
    }
  }

  const { version, installer, defaultLocale } = byType;
  if (version && installer && defaultLocale) {
    const before = failures.length;
    const agree = (key, expected, pairs) => {
      for (const [manifest, actualKey] of pairs) {
        if (manifest.data[actualKey] !== expected) {
          failures.push(
            `${manifest.name}: ${actualKey} is ${JSON.stringify(manifest.data[actualKey])}, but ${version.name} has ${key} ${JSON.stringify(expected)}`,
          );
        }
      }
    };
    const identifier = version.data.PackageIdentifier;
    const packageVersion = version.data.PackageVersion;
    agree('PackageIdentifier', identifier, [[installer, 'PackageIdentifier'], [defaultLocale, 'PackageIdentifier']]);
    agree('PackageVersion', packageVersion, [[installer, 'PackageVersion'], [defaultLocale, 'PackageVersion']]);
    agree('DefaultLocale', version.data.DefaultLocale, [[defaultLocale, 'PackageLocale']]);
    for (const manifest of [version, installer, defaultLocale]) {
      if (manifest.data.ManifestVersion !== MANIFEST_VERSION) {
        failures.push(`${manifest.name}: ManifestVersion is ${JSON.stringify(manifest.data.ManifestVersion)}, but the kept schemas are ${MANIFEST_VERSION}`);
      }
    }
    const expectedNames = {
      [version.name]: `${identifier}.yaml`,
      [installer.name]: `${identifier}.installer.yaml`,
      [defaultLocale.name]: `${identifier}.locale.${defaultLocale.data.PackageLocale}.yaml`,
    };
    for (const [actual, expected] of Object.entries(expectedNames)) {
      if (actual !== expected) failures.push(`${actual}: must be named ${expected} for its identifier and type`);
    }
    (installer.data.AppsAndFeaturesEntries ?? []).forEach((entry, index) => {
      const at = `AppsAndFeaturesEntries[${index}]`;
      if (entry.DisplayVersion !== undefined && entry.DisplayVersion !== packageVersion) {
        failures.push(`${installer.name}: ${at}.DisplayVersion is ${JSON.stringify(entry.DisplayVersion)}, but the package version is ${JSON.stringify(packageVersion)}`);
      }
      if (installer.data.ProductCode !== undefined && entry.ProductCode !== installer.data.ProductCode) {
        failures.push(`${installer.name}: ${at}.ProductCode is ${JSON.stringify(entry.ProductCode)}, but ProductCode is ${JSON.stringify(installer.data.ProductCode)}`);
      }
    });
    if (failures.length === before) {
      passed.push(`the three manifests agree: ${identifier} ${JSON.stringify(packageVersion)}, locale ${defaultLocale.data.PackageLocale}, manifest version ${MANIFEST_VERSION}`);
    }
  }

  if (installer?.data) {
    const actual = sha256Of(setupPath);
    const list = Array.isArray(installer.data.Installers) ? installer.data.Installers : [];
    if (list.length === 0) failures.push(`${installer.name}: Installers lists no installer to check against ${setupPath}`);
    list.forEach((entry, index) => {
      const at = `Installers[${index}]`;
      const stated = typeof entry?.InstallerSha256 === 'string' ? entry.InstallerSha256 : '';
      if (stated.toUpperCase() === actual) {
        passed.push(`${installer.name}: ${at}.InstallerSha256 is the SHA-256 of ${basename(setupPath)} (${actual})`);
      } else {
        failures.push(`${installer.name}: ${at}.InstallerSha256 is ${JSON.stringify(stated)}, but ${setupPath} has SHA-256 ${actual}`);
      }
      if (typeof entry?.InstallerUrl === 'string' && !/^https:\/\//i.test(entry.InstallerUrl)) {
        failures.push(`${installer.name}: ${at}.InstallerUrl must be an https address, not ${entry.InstallerUrl}`);
      }
    });
  }
  return { passed, failures };
}

export function main(argv) {
  let positionals;
  let values;
  try {
    ({ values, positionals } = parseArgs({
      args: argv,
      options: { setup: { type: 'string' } },
      strict: true,
      allowPositionals: true,
    }));
    if (positionals.length !== 1) throw new Error('give exactly one manifest folder');
    if (!values.setup) throw new Error('--setup is missing: give the setup file the manifests describe');
    if (!statSync(positionals[0], { throwIfNoEntry: false })?.isDirectory()) {
      throw new Error(`the manifest folder ${positionals[0]} does not exist or is not a folder`);
    }
    if (!statSync(values.setup, { throwIfNoEntry: false })?.isFile()) {
      throw new Error(`the setup file ${values.setup} does not exist or is not a file`);
    }
  } catch (error) {
    console.error(`validate-manifests: ${error.message}`);
    console.error('usage: validate-manifests.mjs <folder> --setup <file>');
    return 2;
  }
  const { passed, failures } = validateManifestFolder(positionals[0], values.setup);
  for (const line of passed) console.log(`ok   ${line}`);
  for (const line of failures) console.error(`FAIL ${line}`);
  if (failures.length > 0) {
    console.error(`validate-manifests: ${failures.length} check(s) failed in ${positionals[0]}`);
    return 1;
  }
  console.log(`validate-manifests: the manifest set in ${positionals[0]} is valid`);
  return 0;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`validate-manifests: ${error.message}`);
    process.exitCode = 1;
  }
}
