// The published winget manifest schemas kept in the tree, by manifest type. The generator takes
// each manifest's schema address from here and the validator checks against these very files.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const MANIFEST_VERSION = '1.6.0';

const folder = fileURLToPath(new URL(`./winget-schemas/v${MANIFEST_VERSION}/`, import.meta.url));

// The multi-file set: one version, one installer and one default-locale manifest.
export const MANIFEST_TYPES = ['version', 'installer', 'defaultLocale'];

// Returns the schema of one manifest type: { type, file, id, schema }. Throws if the file is
// missing or is not JSON, naming the file.
export function loadSchema(type) {
  if (!MANIFEST_TYPES.includes(type)) throw new Error(`no schema is kept for manifest type "${type}"`);
  const file = `${folder}manifest.${type}.${MANIFEST_VERSION}.json`;
  let schema;
  try {
    schema = JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`cannot read the schema ${file}: ${error.message}`);
  }
  if (typeof schema.$id !== 'string') throw new Error(`the schema ${file} has no $id`);
  return { type, file, id: schema.$id, schema };
}

// The comment that editors read to find a manifest's schema; published manifests carry it first.
export function schemaComment(id) {
  return `yaml-language-server: $schema=${id}`;
}
