#!/usr/bin/env bash
# The release: scripts/release signs with a throw-away self-signed
# certificate (its password through the environment, never on a command
# line), then its files are checked (names, sha256sum -c, the archives, the
# signatures) and the installer is installed, upgraded and uninstalled under
# Wine. Also: a tree with changes is refused, and so is an output folder
# with other files in it. The release goes to build/release/dist, never to
# the repository's dist/; the Wine prefix is build/release/wine, made once.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(zentiq-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=$root/build/release
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- refusals, before anything is built: a tree that differs from HEAD,
# and an output folder that holds something else
git clone -q --local "$root" "$work/clone"
cp scripts/release "$work/clone/scripts/release"   # the one under test
touch "$work/clone/stray-file"
if "$work/clone/scripts/release" --out "$work/clone-dist" >"$work/dirty.log" 2>&1; then
  fail "scripts/release accepted a tree with an untracked file"
fi
grep -q 'differs from HEAD' "$work/dirty.log" || { cat "$work/dirty.log"; fail "no reason given for the refusal"; }
[[ ! -e $work/clone-dist ]] || fail "the refused release wrote $work/clone-dist"
mkdir "$work/other" && echo keep > "$work/other/notes.txt"
if "$work/clone/scripts/release" --allow-dirty --out "$work/other" >"$work/other.log" 2>&1; then
  fail "scripts/release accepted an output folder with other files"
fi
grep -q 'holds notes.txt' "$work/other.log" && [[ $(cat "$work/other/notes.txt") == keep ]] ||
  { cat "$work/other.log"; fail "the output folder's own file was not refused and kept"; }
echo "release: a tree with changes and a foreign output folder are refused"

# ---- a throw-away code signing certificate; its password has a space and
# quotes, as a real one may
password="throw away $(openssl rand -hex 8) \"'"
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=Zentiq Test Code Signing/O=Zentiq" -addext keyUsage=critical,digitalSignature \
  -addext extendedKeyUsage=codeSigning -addext basicConstraints=critical,CA:FALSE 2>/dev/null
PFX_PASSWORD=$password openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" \
  -out "$work/sign.pfx" -passout env:PFX_PASSWORD
printf '%s' "$password" > "$work/secret"

# ---- the release, with a stand-in osslsigncode that fails on a password
# it can see in its command line or environment
ZENTIQ_SIGN_PASSWORD=$password ZENTIQ_TEST_SECRET_FILE=$work/secret \
  PATH="$root/tests/release/guard:$PATH" \
  scripts/release --sign "$work/sign.pfx" --out "$out/dist" --allow-dirty
[[ ! -e $work/secret.leaks ]] || { cat "$work/secret.leaks"; fail "the password was visible to osslsigncode (above)"; }

tests/release/check_release.sh "$out/dist" "$version" "$work/cert.pem"

# ---- the installer under Wine
status=0
tests/release/msi_wine.sh "$out/dist" "$version" "$out/msi" "$out/wine" || status=$?
case $status in
  0) echo "release: pictures in $out/msi" ;;
  77) echo "release: the installer's test under Wine was SKIPPED (above)" ;;
  *) fail "the installer under Wine (above; logs in $out/msi)" ;;
esac
