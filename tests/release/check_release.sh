#!/usr/bin/env bash
# What scripts/release wrote, signed with a throw-away certificate:
#  - exactly the release's files, each with the version, and SHA256SUMS that
#    sha256sum -c accepts;
#  - the portable archive: one folder with the Windows programs (the window's
#    and the console's), the README and the Debian package's copyright notice;
#  - the source archive: HEAD's files below zentiq-update-<version>/;
#  - Authenticode signatures on every program of the archive, on the
#    installer, and on the programs inside the installer, all intact and
#    made with the throw-away certificate; a changed byte is noticed.
#
#   check_release.sh DIST VERSION CERT.pem
set -uo pipefail
dist=$1 version=$2 cert=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=zentiq-update_${version}_amd64.deb
msi=zentiq-update-$version-win64.msi
zip=zentiq-update-$version-win64.zip
src=zentiq-update-$version.tar.gz

# ---- the files and their checksums
diff <(printf '%s\n' "$deb" "$msi" "$zip" "$src" SHA256SUMS | sort) <(ls "$dist" | sort) ||
  fail "$dist holds other files than the release's (above)"
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
diff <(printf '%s\n' "$deb" "$msi" "$zip" "$src" | sort) <(sed 's/^[0-9a-f]\{64\}  //' "$dist/SHA256SUMS" | sort) ||
  fail "SHA256SUMS does not list exactly the release's files (above)"
[[ $(dpkg-deb -f "$dist/$deb" Version) == "$version" ]] || fail "the .deb's version is $(dpkg-deb -f "$dist/$deb" Version)"
product_version=$(msiinfo export "$dist/$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')
[[ $product_version == "$version" ]] || fail "the installer's ProductVersion is $product_version"

# ---- the portable archive
python3 -m zipfile -e "$dist/$zip" "$work/zip" || fail "cannot unpack $zip"
top=zentiq-update-$version-win64
[[ $(ls "$work/zip") == "$top" ]] || fail "$zip does not hold the one folder $top: $(ls "$work/zip")"
names=$(ls "$work/zip/$top" | tr '\n' ' ')
for name in README.md COPYRIGHT.txt zentiq-update.exe zentiq-flash.exe; do
  [[ -f $work/zip/$top/$name ]] || fail "$zip lacks $name: it holds $names"
done
[[ -z $(find "$work/zip/$top" -mindepth 1 -printf '%f\n' | grep -Ev '^(README\.md|COPYRIGHT\.txt|[a-z-]+\.exe)$') ]] || fail "$zip holds $names"
cmp -s "$work/zip/$top/README.md" "$root/README.md" || fail "the archive's README is not the repository's"
grep -q 'Copyright' "$work/zip/$top/COPYRIGHT.txt" || fail "the archive's COPYRIGHT.txt holds no copyright notice"

# ---- the sources
diff <(git -C "$root" ls-tree -r --name-only HEAD | sed "s|^|zentiq-update-$version/|" | sort) \
     <(tar -tzf "$dist/$src" | grep -v '/$' | sort) >/dev/null || fail "$src does not hold HEAD's files"
tar -xzOf "$dist/$src" "zentiq-update-$version/CMakeLists.txt" | grep -q "VERSION $version " ||
  fail "$src's CMakeLists.txt is not of version $version"

# ---- signatures
# verify FILE: intact, signed by the throw-away certificate. Without the
# certificate as a trusted root osslsigncode fails the chain (it is
# self-signed, as expected) but still shows the digests and the signer.
verify() {
  local f=$1 report kind current calculated pairs=0
  report=$(osslsigncode verify -CAfile "$cert" -in "$f" 2>&1)
  grep -q '^Signature verification: ok' <<<"$report" || { echo "$report"; fail "$(basename "$f"): not verified with the certificate"; }
  report=$(osslsigncode verify -in "$f" 2>&1)
  # A program's digest is "message digest", an installer's "DigitalSignature".
  for kind in 'message digest' DigitalSignature; do
    current=$(sed -n "s/^Current $kind *: *\([0-9A-F]*\).*/\1/p" <<<"$report")
    calculated=$(sed -n "s/^Calculated $kind *: *\([0-9A-F]*\).*/\1/p" <<<"$report")
    [[ -z $current ]] && continue
    [[ $current == "$calculated" ]] || { echo "$report"; fail "$(basename "$f"): the signed and the calculated $kind differ"; }
    pairs=$((pairs + 1))
  done
  ((pairs == 1)) || { echo "$report"; fail "$(basename "$f"): osslsigncode shows no signed digest"; }
  grep -q 'Subject: /CN=Zentiq Test Code Signing/O=Zentiq' <<<"$report" || fail "$(basename "$f"): another signer"
  grep -q 'MISMATCH' <<<"$report" && fail "$(basename "$f"): osslsigncode reports a mismatch"
  return 0
}
for exe in "$work/zip/$top"/*.exe; do verify "$exe"; done
verify "$dist/$msi"
msiextract -C "$work/msi" "$dist/$msi" >/dev/null || fail "msiextract $msi"
diff <(find "$work/zip/$top" -name '*.exe' -printf '%f\n' | sort) <(find "$work/msi" -name '*.exe' -printf '%f\n' | sort) ||
  fail "the installer's programs are not the archive's (above)"
while IFS= read -r exe; do
  cmp -s "$exe" "$work/zip/$top/$(basename "$exe")" || fail "the installer's $(basename "$exe") is not the archive's"
  verify "$exe"
done < <(find "$work/msi" -name '*.exe')

# The check itself: one changed byte in a signed program is noticed.
cp "$work/zip/$top/zentiq-update.exe" "$work/changed.exe"
printf '\x01' | dd of="$work/changed.exe" bs=1 seek=1024 conv=notrunc status=none
osslsigncode verify -CAfile "$cert" -in "$work/changed.exe" >/dev/null 2>&1 &&
  fail "a program with a changed byte still verifies"
echo "release files: names, SHA256SUMS, the archive, the sources and the signatures: OK"
