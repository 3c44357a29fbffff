// Tests of the winget manifest generator and validator, run as the release runs them: as
// programs on a small setup file made here, in a scratch folder.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parse } from 'yaml';
import { quote } from './quoted-yaml.mjs';
import { validateManifestFolder } from './validate-manifests.mjs';

const generator = fileURLToPath(new URL('./winget-manifests.mjs', import.meta.url));
const validator = fileURLToPath(new URL('./validate-manifests.mjs', import.meta.url));

const scratch = mkdtempSync(join(tmpdir(), 'qora-manifests-'));
after(() => rmSync(scratch, { recursive: true, force: true }));
let folders = 0;
const newFolder = () => {
  const folder = join(scratch, String(folders++));
  mkdirSync(folder);
  return folder;
};

const run = (script, args) => spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });

// A setup file of random bytes named as the release names it.
function makeSetup(version) {
  const setup = join(newFolder(), `QORA-Setup-${version}.exe`);
  writeFileSync(setup, randomBytes(4096));
  return setup;
}

function generate({ version = '9.2', url = 'https://downloads.example.com/qora/', license } = {}) {
  const setup = makeSetup(version);
  const out = join(newFolder(), 'manifests');
  const args = ['--setup', setup, '--version', version, '--url', url, '--out', out];
  if (license !== undefined) args.push('--license', license);
  const result = run(generator, args);
  assert.equal(result.status, 0, `generator failed: ${result.stderr}`);
  return { setup, out };
}

const files = {
  version: 'Nordvale.QORA.yaml',
  installer: 'Nordvale.QORA.installer.yaml',
  locale: 'Nordvale.QORA.locale.en-US.yaml',
};
const read = (out, which) => readFileSync(join(out, files[which]), 'utf8');
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex').toUpperCase();

describe('generated manifest set', () => {
  // Would catch a version written as a number, a hash of the wrong file, a switch, exit code or
  // Apps-and-features value that does not match the setup, a folder URL without the file name,
  // and any of it failing the published schemas.
  const cases = [
    { version: '9.2', url: 'https://downloads.example.com/qora/', installerUrl: 'https://downloads.example.com/qora/QORA-Setup-9.2.exe' },
    {
      version: '9.2.0-beta.1+7',
      url: 'https://downloads.example.com/qora/v9.2/setup.exe',
      installerUrl: 'https://downloads.example.com/qora/v9.2/setup.exe',
    },
  ];
  for (const { version, url, installerUrl } of cases) {
    test(`version ${version}`, () => {
      const { setup, out } = generate({ version, url });

      const validation = run(validator, [out, '--setup', setup]);
      assert.equal(validation.status, 0, validation.stderr);
      assert.match(validation.stdout, /the manifest set in .* is valid/);

      for (const [which, type] of [['version', 'version'], ['installer', 'installer'], ['locale', 'defaultlocale']]) {
        const text = read(out, which);
        assert.equal(text.split('\n')[0], `# yaml-language-server: $schema=https://aka.ms/winget-manifest.${type}.1.6.0.schema.json`);
        assert.ok(text.includes(`PackageVersion: ${JSON.stringify(version)}\n`), `${which}: version not quoted whole`);
        assert.equal(parse(text).PackageVersion, version);
      }

      const installer = parse(read(out, 'installer'));
      assert.deepEqual(installer.Installers, [{ Architecture: 'x64', InstallerUrl: installerUrl, InstallerSha256: sha256(setup) }]);
      assert.equal(installer.InstallerType, 'exe');
      assert.equal(installer.Scope, 'user');
      assert.deepEqual(installer.InstallModes, ['interactive', 'silent', 'silentWithProgress']);
      assert.deepEqual(installer.InstallerSwitches, {
        Silent: '/S',
        SilentWithProgress: '/S',
        InstallLocation: '/D=<INSTALLPATH>',
        Log: '"/LOG=<LOGPATH>"',
      });
      assert.deepEqual(installer.ExpectedReturnCodes, [
        { InstallerReturnCode: 2, ReturnResponse: 'cancelledByUser' },
        { InstallerReturnCode: 3, ReturnResponse: 'installInProgress' },
        { InstallerReturnCode: 4, ReturnResponse: 'packageInUse' },
      ]);
      assert.equal(installer.UpgradeBehavior, 'install');
      assert.equal(installer.ElevationRequirement, 'elevationProhibited');
      assert.equal(installer.ProductCode, 'Velmora');
      assert.deepEqual(installer.AppsAndFeaturesEntries, [
        { DisplayName: 'QORA', Publisher: 'Nordvale', DisplayVersion: version, ProductCode: 'Velmora', InstallerType: 'exe' },
      ]);

      const locale = parse(read(out, 'locale'));
      assert.equal(locale.License, 'Proprietary');
      assert.equal(locale.PackageName, 'QORA');
      assert.equal(locale.Publisher, 'Nordvale');
      assert.equal(locale.Moniker, 'qora');
    });
  }

  // Would catch quotes, backslashes or line breaks in a parameter breaking the YAML or changing
  // the text on the way.
  test('a licence text with quotes, backslashes and a line break reads back whole and validates', () => {
    const license = 'Nordvale "Terms" \\ 2026\nsee C:\\Terms\\"x".txt: # not a comment';
    const { setup, out } = generate({ license });
    assert.equal(parse(read(out, 'locale')).License, license);
    const validation = run(validator, [out, '--setup', setup]);
    assert.equal(validation.status, 0, validation.stderr);
  });
});

describe('validation of a changed manifest set', () => {
  const base = generate({ version: '9.2' });
  const sha = sha256(base.setup);

  // Each case changes one thing in a copy of a valid set; the validator must fail and name the
  // file and the path. `only` marks a change that exactly one check can see.
  const cases = [
    {
      name: 'installer hash changed',
      edit: { installer: (t) => t.replace(sha, `${sha[0] === 'A' ? 'B' : 'A'}${sha.slice(1)}`) },
      expect: /Nordvale\.QORA\.installer\.yaml: Installers\[0\]\.InstallerSha256 is ".*", but .* has SHA-256 /,
      only: true,
    },
    {
      name: 'hash in lower case still matches',
      edit: { installer: (t) => t.replace(sha, sha.toLowerCase()) },
      valid: true,
    },
    {
      name: 'setup changed after the manifests were written',
      setup: (bytes) => {
        bytes[100] ^= 1;
        return bytes;
      },
      expect: /Nordvale\.QORA\.installer\.yaml: Installers\[0\]\.InstallerSha256 /,
      only: true,
    },
    {
      name: 'unquoted version (reads as a number)',
      edit: { version: (t) => t.replace('PackageVersion: "9.2"', 'PackageVersion: 9.2') },
      expect: /Nordvale\.QORA\.yaml: PackageVersion \(line 4\) is not quoted: 9\.2/,
    },
    {
      name: 'unquoted text that the schema accepts',
      edit: { installer: (t) => t.replace('Scope: "user"', 'Scope: user') },
      expect: /Nordvale\.QORA\.installer\.yaml: Scope \(line \d+\) is not quoted: user/,
      only: true,
    },
    {
      name: 'unquoted text in a sequence',
      edit: { installer: (t) => t.replace('  - "silent"\n', '  - silent\n') },
      expect: /Nordvale\.QORA\.installer\.yaml: InstallModes\[1\] \(line \d+\) is not quoted: silent/,
      only: true,
    },
    {
      name: 'installer type outside the schema',
      edit: { installer: (t) => t.replace('InstallerType: "exe"\nScope', 'InstallerType: "bogus"\nScope') },
      expect: /Nordvale\.QORA\.installer\.yaml: InstallerType must be equal to one of the allowed values \(msix, .*exe/,
      only: true,
    },
    {
      name: 'return response outside the schema',
      edit: { installer: (t) => t.replace('"cancelledByUser"', '"declined"') },
      expect: /Nordvale\.QORA\.installer\.yaml: ExpectedReturnCodes\[0\]\.ReturnResponse must be equal to one of the allowed values/,
      only: true,
    },
    {
      name: 'return code zero',
      edit: { installer: (t) => t.replace('InstallerReturnCode: 2', 'InstallerReturnCode: 0') },
      expect: /Nordvale\.QORA\.installer\.yaml: ExpectedReturnCodes\[0\]\.InstallerReturnCode must NOT be valid/,
      only: true,
    },
    {
      name: 'required licence missing',
      edit: { locale: (t) => t.replace(/^License: .*\n/m, '') },
      expect: /Nordvale\.QORA\.locale\.en-US\.yaml: \(top level\) must have required property 'License'/,
      only: true,
    },
    {
      name: 'files disagree on the version',
      edit: { locale: (t) => t.replace('PackageVersion: "9.2"', 'PackageVersion: "9.3"') },
      expect: /Nordvale\.QORA\.locale\.en-US\.yaml: PackageVersion is "9\.3", but Nordvale\.QORA\.yaml has PackageVersion "9\.2"/,
      only: true,
    },
    {
      name: 'Apps-and-features version differs from the package version',
      edit: { installer: (t) => t.replace('DisplayVersion: "9.2"', 'DisplayVersion: "9.1.0"') },
      expect: /Nordvale\.QORA\.installer\.yaml: AppsAndFeaturesEntries\[0\]\.DisplayVersion is "9\.1\.0"/,
      only: true,
    },
    {
      name: 'a key given twice',
      edit: { version: (t) => `${t}PackageVersion: "9.3"\n` },
      expect: /Nordvale\.QORA\.yaml: YAML Map keys must be unique/,
      only: true,
    },
    {
      name: 'schema comment missing',
      edit: { version: (t) => t.slice(t.indexOf('\n') + 1) },
      expect: /Nordvale\.QORA\.yaml: line 1 must be "# yaml-language-server: \$schema=https:\/\/aka\.ms\/winget-manifest\.version\.1\.6\.0\.schema\.json"/,
      only: true,
    },
    {
      name: 'installer manifest missing',
      remove: 'installer',
      expect: /.*: no installer manifest/,
      only: true,
    },
  ];

  for (const { name, edit = {}, setup, remove, expect, only, valid } of cases) {
    test(name, () => {
      const out = join(newFolder(), 'manifests');
      cpSync(base.out, out, { recursive: true });
      let setupPath = base.setup;
      if (setup) {
        setupPath = join(newFolder(), 'QORA-Setup-9.2.exe');
        writeFileSync(setupPath, setup(readFileSync(base.setup)));
      }
      for (const [which, change] of Object.entries(edit)) {
        const before = read(out, which);
        const changed = change(before);
        assert.notEqual(changed, before, 'the case changes nothing');
        writeFileSync(join(out, files[which]), changed);
      }
      if (remove) rmSync(join(out, files[remove]));

      const { failures } = validateManifestFolder(out, setupPath);
      if (valid) {
        assert.deepEqual(failures, []);
        return;
      }
      assert.ok(failures.some((line) => expect.test(line)), `no failure matches ${expect}:\n${failures.join('\n')}`);
      if (only) assert.equal(failures.length, 1, failures.join('\n'));
    });
  }

  // Would catch the program reporting success, or failing silently, when a check fails.
  test('the validator program exits 1 and names the file and path', () => {
    const out = join(newFolder(), 'manifests');
    cpSync(base.out, out, { recursive: true });
    writeFileSync(join(out, files.installer), read(out, 'installer').replace('Scope: "user"', 'Scope: "machine"\nScope: "user"'));
    const result = run(validator, [out, '--setup', base.setup]);
    assert.equal(result.status, 1, result.stdout);
    assert.match(result.stderr, /^FAIL Nordvale\.QORA\.installer\.yaml: YAML Map keys must be unique/m);
    assert.match(result.stderr, /validate-manifests: 1 check\(s\) failed/);
  });
});

describe('refused arguments', () => {
  const setup = makeSetup('9.2');
  const folder = newFolder();
  // Each would otherwise write a manifest set that cannot be installed from, or crash. Nothing
  // may be written.
  const cases = [
    { name: 'no URL', args: ['--setup', setup, '--version', '9.2'], expect: /--url is missing/ },
    { name: 'http URL', args: ['--setup', setup, '--version', '9.2', '--url', 'http://example.com/s.exe'], expect: /--url must be an https address/ },
    { name: 'file URL', args: ['--setup', setup, '--version', '9.2', '--url', 'file:///tmp/s.exe'], expect: /--url must be an https address/ },
    { name: 'not a URL', args: ['--setup', setup, '--version', '9.2', '--url', 'downloads/s.exe'], expect: /--url is not a URL/ },
    { name: 'no setup', args: ['--version', '9.2', '--url', 'https://example.com/s.exe'], expect: /--setup is missing/ },
    {
      name: 'setup that does not exist',
      args: ['--setup', join(folder, 'missing.exe'), '--version', '9.2', '--url', 'https://example.com/s.exe'],
      expect: /the setup file .*missing\.exe does not exist/,
    },
    { name: 'setup that is a folder', args: ['--setup', folder, '--version', '9.2', '--url', 'https://example.com/s.exe'], expect: /does not exist or is not a file/ },
    { name: 'empty version', args: ['--setup', setup, '--version', '', '--url', 'https://example.com/s.exe'], expect: /--version must be the version text/ },
    { name: 'unknown option', args: ['--setup', setup, '--version', '9.2', '--url', 'https://example.com/s.exe', '--sha', 'x'], expect: /Unknown option '--sha'/ },
  ];
  for (const { name, args, expect } of cases) {
    test(name, () => {
      const out = join(newFolder(), 'manifests');
      const result = run(generator, [...args, '--out', out]);
      assert.equal(result.status, 2, result.stdout + result.stderr);
      assert.match(result.stderr, expect);
      assert.equal(existsSync(out), false, 'the out folder was created');
    });
  }

  // Would catch the validator treating a missing setup as a hash mismatch or crashing.
  test('validator without a setup file', () => {
    const { out } = generate();
    const result = run(validator, [out, '--setup', join(folder, 'missing.exe')]);
    assert.equal(result.status, 2);
    assert.match(result.stderr, /the setup file .*missing\.exe does not exist or is not a file/);
  });
});

// Would catch a string that the writer emits in a form that reads back as other text or as
// another type.
test('quoted strings read back as exactly the text', () => {
  const texts = ['9.2', '9.2.0', 'no', 'null', '~', '', ' lead and trail ', 'a: b # c', '- x', '&anchor', '*alias', '{x}',
    'tab\there', 'line\nbreak', 'cr\rlf', '\u0000\u0001\u001f\u007f', '\u0085\u2028\u2029', '\ufeffbom', 'ünïcödé 😀',
    'back\\slash "quote" \'single\''];
  for (const text of texts) {
    const value = parse(`key: ${quote(text)}\n`).key;
    assert.equal(value, text, `${JSON.stringify(text)} came back as ${JSON.stringify(value)}`);
  }
  assert.throws(() => quote('\ud800'), /lone surrogate/);
});
