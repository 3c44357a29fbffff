#!/usr/bin/env bash
# The release inputs end to end. Runs inside the Wine session of scripts/with-wine.sh, after the
# main build (make win) with its default inputs:
#  1. a second build folder, with the same default inputs, gives byte-identical programs;
#  2. the build refuses a malformed VERSION, a payload whose version is malformed or differs from
#     VERSION, and an APP= folder without QORA.exe, with a top-level data folder or with a name the
#     packer refuses, each with its message;
#  3. in that folder, VERSION=9.2.0-beta.1, an application folder of the test's own and a signature
#     by a throwaway certificate authority rebuild only what they change; the signatures verify
#     against that authority and a copy with one byte changed fails; web/programs/release.test.ts
#     installs the setup and finds the version and the signatures where they belong;
#  4. make verify-release accepts that setup and names the difference in a tampered copy;
#  5. make release writes the release folder, and its winget manifests pass the published schemas;
#  6. make release BASE=<that setup> of a later version and a changed application adds a signed
#     update setup, listed in SHA256SUMS, the same bytes when built again; a base of the release's
#     own version stops the build with the packer's message.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
second="$root/target/second-build"
work="$root/target/release-test"
jobs=$(nproc)
native_targets="qora-pack qora-sample-app qora-embed-pages qora-release-check"
check="$second/target/build/native/tools/release-check/qora-release-check"
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# make in the second folder, only what the programs need; output to the named log.
second_make() {
  local log=$1; shift
  make -C "$second" --no-print-directory JOBS="$jobs" NATIVE_TARGETS="$native_targets" WIN_TARGETS="setup uninstall" \
    "$@" >"$work/$log" 2>&1
}
# A build that must stop, with its message in the output.
expect_refusal() {
  local name=$1 message=$2; shift 2
  if second_make "refusal-$name.log" "$@"; then
    fail "$name: the build went on"
  elif tr -s ' \n' ' ' <"$work/refusal-$name.log" | grep -qF -- "$message"; then  # CMake wraps its messages
    pass "$name stops the build: $message"
  else
    fail "$name: the build stopped without \"$message\":"; tail -5 "$work/refusal-$name.log" >&2
  fi
}

rm -rf "$second" "$work"
mkdir -p "$second" "$work"

echo "== the winget manifest generator and validator"
bash "$root/tools/release/install.sh" && (cd "$root/tools/release" && node --test 2>&1 | tail -8) ||
  fail "the winget manifest tests (tools/release/manifests.test.mjs)"

echo "== a second build folder with the same inputs"
# The tree as it stands (tracked and new files, nothing ignored), and the inputs that are not
# outputs of this project: the cross-built liblzma and libzstd, and the pages' npm packages.
(cd "$root" && git ls-files -z -co --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
  tar -xf - -C "$second"
mkdir -p "$second/target/deps/liblzma"
cp -a "$root/target/deps/liblzma/mingw" "$second/target/deps/liblzma/"
mkdir -p "$second/target/deps/libzstd"
cp -a "$root/target/deps/libzstd/mingw" "$second/target/deps/libzstd/"
cp -a "$root/web/node_modules" "$second/web/"
if ! second_make default.log win; then
  fail "the second build failed:"; tail -20 "$work/default.log" >&2
  exit 1
fi
for program in setup.exe uninstall.exe; do
  if cmp "$root/target/$program" "$second/target/$program"; then
    pass "$program is byte-identical when built in $second"
  else
    fail "$program differs between $root and $second"
  fi
done
# The payload's section starts on a page in the file: the loader can map it, instead of reading all
# of it into memory at every start of the setup.
rsrc_offset=$("$check" section-offset "$second/target/setup.exe" .rsrc 2>/dev/null || echo "")
if [ -n "$rsrc_offset" ] && (( rsrc_offset % 4096 == 0 )); then
  pass "setup.exe's resource section starts on a page in the file (offset $rsrc_offset)"
else
  fail "setup.exe's resource section does not start on a page in the file (offset ${rsrc_offset:-unknown})"
fi

echo "== inputs the build refuses"
mkdir -p "$work/blob-app" "$work/no-main" "$work/with-data/Data" "$work/bad-name"
echo "main" >"$work/blob-app/QORA.exe"
"$second/target/build/native/tools/packer/qora-pack" "$work/blob-app" nine "$work/nine.xz" >/dev/null
echo "readme" >"$work/no-main/readme.txt"
echo "main" >"$work/with-data/QORA.exe"
echo "saves" >"$work/with-data/Data/saves.db"
echo "main" >"$work/bad-name/QORA.exe"
echo "x" >"$work/bad-name/a:b.txt"
expect_refusal "a malformed VERSION" "VERSION=9.2 is not a well-formed version" win VERSION=9.2
expect_refusal "a VERSION past 65535" "VERSION=9.65536.0 is not a well-formed version" win VERSION=9.65536.0
expect_refusal "a payload of another version" \
  "VERSION=9.2.0 differs from the version \"9.1.0\" of PAYLOAD=$second/target/sample-payload.xz" \
  win VERSION=9.2.0 PAYLOAD="$second/target/sample-payload.xz"
expect_refusal "a payload with a malformed version" "has the version \"nine\", which is not a well-formed version" \
  win PAYLOAD="$work/nine.xz"
expect_refusal "an application without QORA.exe" "APP=$work/no-main does not hold QORA.exe" win APP="$work/no-main"
expect_refusal "an application with a data folder" "APP=$work/with-data holds a top-level folder \"Data\"" \
  win APP="$work/with-data"
expect_refusal "an application with a name Windows cannot hold" "refusing \"a:b.txt\"" win APP="$work/bad-name"

echo "== a version, an application and a signature of the test's own"
ca="$work/ca"
mkdir -p "$ca/certs"
touch "$ca/index.txt"
echo 01 >"$ca/serial"
cat >"$ca/ca.cnf" <<EOF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $ca
database = \$dir/index.txt
new_certs_dir = \$dir/certs
serial = \$dir/serial
default_md = sha256
policy = any
unique_subject = no
[ any ]
commonName = supplied
organizationName = optional
[ root_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ signing_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
# Valid from 2000, so that the signing time (the commit's) lies inside it.
dates=(-startdate 20000101000000Z -enddate 20991231000000Z)
export SIGN_PASSWORD="throwaway pass phrase"
{
  openssl req -new -newkey rsa:2048 -nodes -keyout "$ca/root.key" -out "$ca/root.csr" -subj "/CN=QORA Test Root" &&
  openssl ca -batch -notext -config "$ca/ca.cnf" -selfsign -keyfile "$ca/root.key" -in "$ca/root.csr" \
    -out "$ca/root.pem" -extensions root_ext "${dates[@]}" &&
  openssl req -new -newkey rsa:2048 -keyout "$ca/signing.key" -passout env:SIGN_PASSWORD -out "$ca/signing.csr" \
    -subj "/CN=Nordvale Test Signing/O=Nordvale" &&
  openssl ca -batch -notext -config "$ca/ca.cnf" -cert "$ca/root.pem" -keyfile "$ca/root.key" -in "$ca/signing.csr" \
    -out "$ca/signing.pem" -extensions signing_ext "${dates[@]}"
} >"$work/ca.log" 2>&1 || { fail "cannot make the test's certificate authority:"; cat "$work/ca.log" >&2; exit 1; }
cat "$ca/signing.pem" "$ca/root.pem" >"$ca/chain.pem"

app="$work/app"
mkdir -p "$app/lib/themes"
cp "$root/target/build/win/tools/standin-app/QORA.exe" "$app/QORA.exe"
echo "Release test application" >"$app/readme.txt"
head -c 200000 /dev/urandom >"$app/lib/core.dat"
echo "body { color: teal; }" >"$app/lib/themes/teal.css"
echo "an uninstaller that must not ship" >"$app/Uninstall.exe"
version="9.2.0-beta.1"
release_inputs=(VERSION="$version" APP="$app")
if second_make release-build.log win "${release_inputs[@]}" SIGN_CERT="$ca/chain.pem" SIGN_KEY="$ca/signing.key"; then
  pass "the signed $version build of the test's application"
else
  fail "the signed build failed:"; tail -20 "$work/release-build.log" >&2
  exit 1
fi
# A new version and application recompile the generated version source and the uninstaller's
# list of known files, nothing else.
compiled=$(grep -o 'Building CXX object [^ ]*' "$work/release-build.log" | sed 's/.*\///' | sort -u | tr '\n' ' ')
unexpected=$(echo "$compiled" | tr ' ' '\n' | grep -v -E -e '^(product_version|uninstall_rules)\.cpp\.o(bj)?$' -e '^$' || true)
if [ -z "$unexpected" ] && [[ "$compiled" == *product_version.cpp.obj* ]]; then
  pass "the new inputs recompiled only: $compiled"
else
  fail "the new inputs recompiled more than the version and the file list: $compiled"
fi
signed_setup="$work/QORA-Setup-$version-signed.exe"
cp "$second/target/setup.exe" "$signed_setup"
if osslsigncode verify -CAfile "$ca/root.pem" -in "$signed_setup" >"$work/verify.log" 2>&1; then
  pass "the setup's signature verifies against the test's authority"
else
  fail "the setup's signature does not verify:"; cat "$work/verify.log" >&2
fi
if grep -q "pass phrase" "$work/release-build.log" || grep -rqs "pass phrase" "$second/target/build/win/CMakeCache.txt"; then
  fail "the key's passphrase reached the build's output"
fi
tampered="$work/tampered.exe"
cp "$signed_setup" "$tampered"
size=$(stat -c %s "$tampered")
byte=$(od -An -tu1 -j $((size / 3)) -N1 "$tampered" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$tampered" bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null
if osslsigncode verify -CAfile "$ca/root.pem" -in "$tampered" >/dev/null 2>&1; then
  fail "a copy with one byte changed still verifies"
else
  pass "a copy with one byte changed fails the signature check"
fi

echo "== the signed setup installed under Wine"
(cd "$root/web" && QORA_RELEASE_SETUP="$signed_setup" QORA_RELEASE_VERSION="$version" QORA_RELEASE_CA="$ca/root.pem" \
  QORA_RELEASE_CHECK="$check" QORA_RELEASE_APP="$app" \
  npx --no-install vitest run --config vitest.release.config.ts) || fail "the installed release (web/programs/release.test.ts)"

echo "== verify-release"
if make -C "$second" --no-print-directory JOBS="$jobs" NATIVE_TARGETS="$native_targets" WIN_TARGETS="setup uninstall" \
  verify-release "${release_inputs[@]}" SETUP="$signed_setup" >"$work/verify-release.log" 2>&1; then
  pass "$(tail -1 "$work/verify-release.log")"
else
  fail "verify-release refuses the setup it should accept:"; tail -20 "$work/verify-release.log" >&2
fi
# One byte of the program's code changed: the signature no longer matters, the code does.
text_offset=$("$check" section-offset "$signed_setup" .text 2>/dev/null || echo "")
if [ -n "$text_offset" ]; then
  cp "$signed_setup" "$tampered"
  printf '\xCC' | dd of="$tampered" bs=1 seek=$((text_offset + 4096)) conv=notrunc 2>/dev/null
  if make -C "$second" --no-print-directory JOBS="$jobs" NATIVE_TARGETS="$native_targets" WIN_TARGETS="setup uninstall" \
    verify-release "${release_inputs[@]}" SETUP="$tampered" >"$work/verify-tampered.log" 2>&1; then
    fail "verify-release accepts a setup whose code was changed"
  elif grep -q "differs: section .text" "$work/verify-tampered.log"; then
    pass "verify-release names the changed code: $(grep 'differs: section .text' "$work/verify-tampered.log")"
  else
    fail "verify-release refused the changed setup without naming the section:"; tail -5 "$work/verify-tampered.log" >&2
  fi
else
  fail "cannot find the setup's code section"
fi

echo "== the release folder"
if make -C "$second" --no-print-directory JOBS="$jobs" NATIVE_TARGETS="$native_targets" WIN_TARGETS="setup uninstall" \
  release "${release_inputs[@]}" SIGN_CERT="$ca/chain.pem" SIGN_KEY="$ca/signing.key" \
  RELEASE_URL="https://downloads.example.com/qora/QORA-Setup-$version.exe" >"$work/release.log" 2>&1; then
  release="$second/target/release"
  if [ -f "$release/QORA-Setup-$version.exe" ] && (cd "$release" && sha256sum --quiet -c SHA256SUMS) &&
    cmp -s "$release/QORA-Setup-$version.exe" "$signed_setup"; then
    pass "target/release holds the signed setup (the same bytes as before) and its SHA256SUMS"
  else
    fail "the release folder's setup or SHA256SUMS is wrong: $(ls "$release")"
  fi
  if cmp -s "$release/THIRD-PARTY-NOTICES.txt" "$root/THIRD-PARTY-NOTICES.txt"; then
    pass "target/release holds the third-party notices"
  else
    fail "the release folder lacks THIRD-PARTY-NOTICES.txt: $(ls "$release")"
  fi
  if grep -q "winget manifests in" "$work/release.log"; then
    pass "the winget manifests were written and validated: $(grep -c . "$work/release.log") lines of report"
  else
    fail "no winget manifests:"; tail -10 "$work/release.log" >&2
  fi
else
  fail "make release failed:"; tail -20 "$work/release.log" >&2
fi

echo "== an update setup from that release"
base="$work/QORA-Setup-$version.exe"
cp "$second/target/release/QORA-Setup-$version.exe" "$base" 2>/dev/null || fail "no release setup to update from"
app2="$work/app2"
cp -a "$app" "$app2"
rm "$app2/Uninstall.exe"
mkdir -p "$app2/docs"
mv "$app2/readme.txt" "$app2/docs/readme.txt"                              # moved: kept
printf 'x' | dd of="$app2/lib/core.dat" bs=1 seek=100000 conv=notrunc 2>/dev/null  # one byte: patched
echo "new in 9.2.0" >"$app2/lib/new.txt"                                    # added
update_version="9.2.0"
update_name="QORA-Update-$version-to-$update_version.exe"
update_inputs=(VERSION="$update_version" APP="$app2" BASE="$base" SIGN_CERT="$ca/chain.pem" SIGN_KEY="$ca/signing.key")
if second_make update-release.log release "${update_inputs[@]}"; then
  release="$second/target/release"
  if [ -f "$release/$update_name" ] && grep -q " $update_name\$" "$release/SHA256SUMS" &&
    (cd "$release" && sha256sum --quiet -c SHA256SUMS); then
    pass "target/release holds $update_name ($(stat -c %s "$release/$update_name") bytes) in SHA256SUMS"
  else
    fail "the release folder lacks the update setup or its sum: $(ls "$release")"
  fi
  if osslsigncode verify -CAfile "$ca/root.pem" -in "$release/$update_name" >"$work/verify-update.log" 2>&1; then
    pass "the update setup's signature verifies against the test's authority"
  else
    fail "the update setup's signature does not verify:"; cat "$work/verify-update.log" >&2
  fi
  # The packer refuses an update as a base: the program carries an update payload, not a full one.
  as_base=$("$second/target/build/native/tools/packer/qora-pack" --update-from="$release/$update_name" --check 9.9.9 2>&1)
  if [[ "$as_base" == *"is an update, not a full setup"* ]]; then
    pass "the update setup carries an update payload"
  else
    fail "the update setup does not carry an update payload"
  fi
  grep -E "^ +[0-9,]+  (keep|patch|add) " "$work/update-release.log" | sed 's/^/   /'
  # Built again from nothing (payload and program): the same bytes.
  cp "$release/$update_name" "$work/update-first.exe"
  rm -f "$second/target/build/win/"update-*.xz "$second/target/$update_name"
  if second_make update-again.log release "${update_inputs[@]}" && cmp "$release/$update_name" "$work/update-first.exe"; then
    pass "$update_name is byte-identical when built again"
  else
    fail "$update_name differs when built again (logs update-release.log, update-again.log)"
  fi
else
  fail "make release with BASE= failed:"; tail -20 "$work/update-release.log" >&2
fi
expect_refusal "a base of the release's own version" "is version $version, the same as this update's ($version)" \
  release VERSION="$version" APP="$app" BASE="$base"

if [ "$failures" -ne 0 ]; then
  echo "test-release: $failures failures (logs in $work)" >&2
  exit 1
fi
echo "test-release: all passed"
rm -rf "$second"
