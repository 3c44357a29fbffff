#!/usr/bin/env bash
# Writes the release folder target/release/ from the Windows build in target/: the setup as
# QORA-Setup-<version>.exe, the update setups QORA-Update-<A>-to-<version>.exe that the build made
# (BASE=, listed in the build folder's update-setups.txt), SHA256SUMS over them all and, with a
# release address, the winget manifest set for the setup (validated against the published schemas
# before anything is reported).
# Usage: release.sh <windows build folder> [<release URL>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 url=${2:-}
version=$(cat "$build/product-version.txt")
out="$root/target/release"
setup="QORA-Setup-$version.exe"

rm -rf "$out"
mkdir -p "$out"
cp "$root/target/setup.exe" "$out/$setup"
cp "$root/THIRD-PARTY-NOTICES.txt" "$out/"
programs=("$setup")
while IFS= read -r name || [ -n "$name" ]; do
  [ -n "$name" ] || continue
  cp "$root/target/$name.exe" "$out/$name.exe"
  programs+=("$name.exe")
done < <(cat "$build/update-setups.txt" 2>/dev/null)
(cd "$out" && sha256sum "${programs[@]}" > SHA256SUMS)
signature=$(mktemp -u "${TMPDIR:-/tmp}/qora-signature-XXXXXX")  # osslsigncode writes no file that exists
for program in "${programs[@]}"; do
  if osslsigncode extract-signature -in "$out/$program" -out "$signature" >/dev/null 2>&1; then
    signed="signed"
  else
    signed="NOT signed (give SIGN_CERT and SIGN_KEY to sign it)"
  fi
  rm -f "$signature"
  echo "release: $out/$program, version $version, $signed"
done
echo "release: SHA256SUMS"
sed 's/^/release:   /' "$out/SHA256SUMS"

if [ -z "$url" ]; then
  echo "release: no RELEASE_URL given, so no winget manifests"
  exit 0
fi
bash "$root/tools/release/install.sh"
manifests="$out/winget"
node "$root/tools/release/winget-manifests.mjs" --setup "$out/$setup" --version "$version" --url "$url" --out "$manifests"
node "$root/tools/release/validate-manifests.mjs" "$manifests" --setup "$out/$setup"
echo "release: winget manifests in $manifests"
