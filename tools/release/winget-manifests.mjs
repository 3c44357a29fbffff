#!/usr/bin/env node
// Writes the winget manifest set of a release: the version, installer and default-locale
// manifests for one published setup.
//
//   node winget-manifests.mjs --setup <file> --version <text> --url <url> --out <folder> [--license <text>]
//
// --url is where the setup will be downloaded from (https only); a URL ending in "/" is a folder
// and gets the setup's file name appended. The installer hash is that of --setup as it is now, so
// run this on the final, signed file. Exit code 0 when written, 2 for bad arguments (nothing is
// written then), 1 when writing fails.
import { createHash } from 'node:crypto';
import { createReadStream, mkdirSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Commented, toYaml } from './quoted-yaml.mjs';
import { MANIFEST_VERSION, loadSchema, schemaComment } from './winget-schemas.mjs';

// What the setup registers and how it is driven. The uninstall entry's key name is the product
// code, and the Apps-and-features entry repeats the entry's values, so that deployment tools find
// the installed package by them.
export const PACKAGE = {
  identifier: 'Nordvale.QORA',
  name: 'QORA',
  publisher: 'Nordvale',
  moniker: 'qora',
  locale: 'en-US',
  shortDescription: 'QORA for Windows',
  productCode: 'Velmora',
  defaultLicense: 'Proprietary',
};

// The setup's exit codes that mean something other than plain failure, with their meanings.
export const EXPECTED_RETURN_CODES = [
  { code: 2, response: 'cancelledByUser', meaning: 'the user declined to install the web runtime' },
  { code: 3, response: 'installInProgress', meaning: 'another setup is running' },
  { code: 4, response: 'packageInUse', meaning: 'running copies of the application did not close' },
];

export const manifestFileNames = (identifier = PACKAGE.identifier, locale = PACKAGE.locale) => ({
  version: `${identifier}.yaml`,
  installer: `${identifier}.installer.yaml`,
  defaultLocale: `${identifier}.locale.${locale}.yaml`,
});

export class UsageError extends Error {}

// Returns the download address of the setup: `url` itself, or with the setup's file name
// appended when `url` ends in "/". Throws UsageError unless it is an absolute https URL.
export function installerUrl(url, setupPath) {
  if (!url) throw new UsageError('--url is missing: give the https address the setup will be published at');
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    throw new UsageError(`--url is not a URL: ${url}`);
  }
  if (parsed.protocol !== 'https:' || !parsed.hostname) {
    throw new UsageError(`--url must be an https address, not ${url}`);
  }
  if (parsed.pathname.endsWith('/')) parsed.pathname += encodeURIComponent(basename(setupPath));
  return parsed.href;
}

// Returns the upper-case hex SHA-256 of the file's bytes.
export async function fileSha256(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest('hex').toUpperCase();
}

// Returns the three manifests as { version, installer, defaultLocale }, each a map in the order
// the keys are written.
export function buildManifests({ version, url, sha256, license = PACKAGE.defaultLicense }) {
  const identity = { PackageIdentifier: PACKAGE.identifier, PackageVersion: version };
  return {
    version: {
      ...identity,
      DefaultLocale: PACKAGE.locale,
      ManifestType: 'version',
      ManifestVersion: MANIFEST_VERSION,
    },
    installer: {
      ...identity,
      InstallerType: 'exe',
      Scope: 'user',
      InstallModes: ['interactive', 'silent', 'silentWithProgress'],
      InstallerSwitches: {
        Silent: '/S',
        SilentWithProgress: '/S',
        // The folder switch must be the last argument; it takes the rest of the command line.
        InstallLocation: '/D=<INSTALLPATH>',
        // Quoted so that a log path with blanks stays one argument.
        Log: '"/LOG=<LOGPATH>"',
      },
      ExpectedReturnCodes: EXPECTED_RETURN_CODES.map(
        ({ code, response, meaning }) =>
          new Commented(`${code}: ${meaning}`, { InstallerReturnCode: code, ReturnResponse: response }),
      ),
      UpgradeBehavior: 'install',
      ElevationRequirement: 'elevationProhibited',
      ProductCode: PACKAGE.productCode,
      AppsAndFeaturesEntries: [
        {
          DisplayName: PACKAGE.name,
          Publisher: PACKAGE.publisher,
          DisplayVersion: version,
          ProductCode: PACKAGE.productCode,
          InstallerType: 'exe',
        },
      ],
      Installers: [{ Architecture: 'x64', InstallerUrl: url, InstallerSha256: sha256 }],
      ManifestType: 'installer',
      ManifestVersion: MANIFEST_VERSION,
    },
    defaultLocale: {
      ...identity,
      PackageLocale: PACKAGE.locale,
      Publisher: PACKAGE.publisher,
      PackageName: PACKAGE.name,
      License: license,
      ShortDescription: PACKAGE.shortDescription,
      Moniker: PACKAGE.moniker,
      ManifestType: 'defaultLocale',
      ManifestVersion: MANIFEST_VERSION,
    },
  };
}

// Returns { version, installer, defaultLocale } as file texts, each headed by its schema comment.
export function renderManifests(manifests) {
  const texts = {};
  for (const [type, document] of Object.entries(manifests)) {
    texts[type] = toYaml(document, [schemaComment(loadSchema(type).id)]);
  }
  return texts;
}

function parseCommandLine(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        setup: { type: 'string' },
        version: { type: 'string' },
        url: { type: 'string' },
        out: { type: 'string' },
        license: { type: 'string' },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (error) {
    throw new UsageError(error.message);
  }
  if (!values.setup) throw new UsageError('--setup is missing: give the setup file');
  let isFile = false;
  try {
    isFile = statSync(values.setup).isFile();
  } catch {
    // Reported below as missing.
  }
  if (!isFile) throw new UsageError(`the setup file ${values.setup} does not exist or is not a file`);
  if (!values.version || values.version.trim() !== values.version) {
    throw new UsageError(`--version must be the version text, without blanks around it (got ${JSON.stringify(values.version ?? '')})`);
  }
  if (!values.out) throw new UsageError('--out is missing: give the folder to write the manifests to');
  if (values.license !== undefined && values.license.trim() === '') throw new UsageError('--license must not be empty');
  return { ...values, url: installerUrl(values.url, values.setup) };
}

export async function main(argv) {
  let options;
  try {
    options = parseCommandLine(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    console.error(`winget-manifests: ${error.message}`);
    console.error('usage: winget-manifests.mjs --setup <file> --version <text> --url <https url> --out <folder> [--license <text>]');
    return 2;
  }
  const sha256 = await fileSha256(options.setup);
  const texts = renderManifests(buildManifests({ ...options, sha256 }));
  const names = manifestFileNames();
  mkdirSync(options.out, { recursive: true });
  for (const [type, text] of Object.entries(texts)) {
    const file = join(options.out, names[type]);
    writeFileSync(file, text);
    console.log(`wrote ${file}`);
  }
  console.log(`installer SHA-256 ${sha256} of ${options.setup}`);
  return 0;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      console.error(`winget-manifests: ${error.message}`);
      process.exitCode = 1;
    },
  );
}
