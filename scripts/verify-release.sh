#!/usr/bin/env bash
# Checks a published setup against the local unsigned build of the same commit and inputs: takes
# the signatures off the setup and off the uninstall.exe in its payload, then compares the
# payload's files one by one and the program apart from its payload, and says where they differ.
# Usage: verify-release.sh <published setup> <local setup> <release-check tool>
# Exit code 0 when they match, 1 when they differ or the setup cannot be read.
set -uo pipefail
published=$1 local_setup=$2 check=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qora-verify-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Copies a program without its signature; says whether it had one.
unsigned_copy() {
  rm -f "$work/signature"  # osslsigncode writes no file that exists
  if osslsigncode extract-signature -in "$1" -out "$work/signature" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$1" -out "$2" >/dev/null || { echo "verify-release: cannot remove the signature of $1" >&2; return 1; }
    echo "signed"
  else
    cp "$1" "$2"
    echo "not signed"
  fi
}

if [ ! -f "$published" ]; then
  echo "verify-release: SETUP=$published: no such file" >&2
  exit 1
fi
state=$(unsigned_copy "$published" "$work/published.exe") || exit 1
echo "verify-release: the published setup is $state"
published_version=$("$check" unpack "$work/published.exe" "$work/published-files") || exit 1
local_version=$("$check" unpack "$local_setup" "$work/local-files") || exit 1
differences=0
if [ "$published_version" != "$local_version" ]; then
  echo "differs: payload version \"$published_version\", locally \"$local_version\""
  differences=1
fi
if [ -f "$work/published-files/uninstall.exe" ]; then
  state=$(unsigned_copy "$work/published-files/uninstall.exe" "$work/uninstall.exe") || exit 1
  mv "$work/uninstall.exe" "$work/published-files/uninstall.exe"
  echo "verify-release: its uninstall.exe is $state"
fi
while IFS= read -r line; do
  echo "differs: payload: $line"
  differences=1
done < <(cd "$work" && diff -rq published-files local-files 2>&1 | sed -e "s|published-files/||g" -e "s|local-files/||g")
"$check" compare "$work/published.exe" "$local_setup" || differences=1

if [ "$differences" -ne 0 ]; then
  echo "verify-release: $published does NOT match the local build" >&2
  exit 1
fi
echo "verify-release: $published matches the local build (version $local_version): the same program and the same $(find "$work/local-files" -type f | wc -l) payload files"
