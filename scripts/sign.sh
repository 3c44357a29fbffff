#!/usr/bin/env bash
# Signs a program in place with osslsigncode (SHA-256), at a fixed signing time so that the same
# inputs and key give the same signed bytes.
# Usage: sign.sh <program> <certificate chain (PEM)> <key (PEM)> <signing time (Unix seconds)> [<time-stamp URL>]
# The key's passphrase, if any, comes from the environment variable SIGN_PASSWORD; it is handed
# to osslsigncode through a pipe, never on a command line. On failure the program is deleted, so
# that no unsigned file stands where a signed one is expected and the next build makes it again.
set -euo pipefail
program=$1 cert=$2 key=$3 time=$4 stamp_url=${5:-}

args=(sign -h sha256 -certs "$cert" -key "$key" -time "$time" -n "QORA Setup")
[ -n "$stamp_url" ] && args+=(-ts "$stamp_url")
signed="$program.signing"
rm -f "$signed"
status=0
if [ -n "${SIGN_PASSWORD:-}" ]; then
  osslsigncode "${args[@]}" -readpass <(printf '%s' "$SIGN_PASSWORD") -in "$program" -out "$signed" >"$signed.log" 2>&1 || status=$?
else
  osslsigncode "${args[@]}" -in "$program" -out "$signed" >"$signed.log" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "sign: could not sign $program with $cert:" >&2
  sed 's/^/  /' "$signed.log" >&2
  rm -f "$signed" "$signed.log" "$program"
  exit 1
fi
rm -f "$signed.log"
mv -f "$signed" "$program"
echo "Signed $program"
