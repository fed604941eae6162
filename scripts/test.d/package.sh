#!/usr/bin/env bash
# The Debian package: its name, fields and contents, lintian, and the
# installed programs run from a fresh root (the updater starts offscreen and
# stays up until it is ended; the inspector reads a package). Also runs the
# postinst where udev does not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(scripts/package | tail -n 1)
version=$(sed -n 's/^project(zentiq-update VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $(basename "$deb") == "zentiq-update_${version}_amd64.deb" ]] || fail "package name $(basename "$deb")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- fields
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zentiq-update && $(field Version) == "$version" && $(field Architecture) == amd64 ]] \
  || fail "control fields: $(field Package) $(field Version) $(field Architecture)"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libqt6dbus6 libqt6network6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[[ $(field Recommends) == qt6-translations-l10n ]] || fail "Recommends: $(field Recommends)"

# ---- contents: exactly these files
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|' | sort > "$work/files"
cat > "$work/expected" <<LIST
/usr/bin/zentiq-flash
/usr/bin/zentiq-package
/usr/bin/zentiq-update
/usr/lib/udev/rules.d/70-zentiq-update.rules
/usr/share/applications/com.zentiq.Update.desktop
/usr/share/doc/zentiq-update/changelog.gz
/usr/share/doc/zentiq-update/copyright
/usr/share/icons/hicolor/128x128/apps/zentiq-update.png
/usr/share/icons/hicolor/32x32/apps/zentiq-update.png
/usr/share/icons/hicolor/64x64/apps/zentiq-update.png
/usr/share/man/man1/zentiq-flash.1.gz
/usr/share/man/man1/zentiq-package.1.gz
/usr/share/man/man1/zentiq-update.1.gz
/usr/share/metainfo/com.zentiq.Update.metainfo.xml
LIST
diff -u "$work/expected" "$work/files" || fail "the package's files differ (above)"

# ---- lintian: no error, no warning (overrides, if any, say why in the package)
lintian --fail-on error,warning --tag-display-limit 0 "$deb" || fail "lintian"

# ---- a fresh root
root=$work/root
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
[[ $(stat -c %a "$work/control/postinst") == 755 ]] || fail "postinst is not executable"
# In a chroot or container udev does not run; the postinst still succeeds.
"$work/control/postinst" configure || fail "postinst configure"
"$work/control/postrm" remove || fail "postrm remove"

! ldd "$root/usr/bin/zentiq-update" | grep -q 'not found' || fail "unresolved libraries"
metainfo=$root/usr/share/metainfo/com.zentiq.Update.metainfo.xml
date=$(sed -n 's/^set(ZENTIQ_RELEASE_DATE "\(.*\)")$/\1/p' CMakeLists.txt)
grep -q "<release version=\"$version\" date=\"$date\"/>" "$metainfo" || fail "metainfo release"
zcat "$root/usr/share/doc/zentiq-update/changelog.gz" | head -n 1 | grep -q "^zentiq-update ($version)" \
  || fail "changelog version"

# The installed inspector on a one-section package (a 28-byte header, 4 bytes).
printf '\x6e\x00\x00\x00\x00\x80\x00\x00\x04\x00\x00\x00\x00\x00%014d\x01\x02\x03\x04' 0 \
  | head -c 32 > "$work/fw.dat"
out=$("$root/usr/bin/zentiq-package" --mode app "$work/fw.dat") || fail "zentiq-package: $out"
grep -q 'section 0 (at 0) is chosen: 4 bytes, version 1.10' <<<"$out" || fail "zentiq-package said: $out"

# The installed command line: its libraries resolve and it starts.
! ldd "$root/usr/bin/zentiq-flash" | grep -q 'not found' || fail "zentiq-flash: unresolved libraries"
out=$("$root/usr/bin/zentiq-flash" --help) || fail "zentiq-flash --help: $out"
grep -q '^usage: zentiq-flash list' <<<"$out" || fail "zentiq-flash --help said: $out"

# The installed updater: started offscreen with an empty home, it opens its
# window and waits for the user; it is ended after it has loaded its window
# libraries and stayed up for a moment. It writes nothing into the home.
mkdir -p "$work/home"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config QT_QPA_PLATFORM=offscreen \
  "$root/usr/bin/zentiq-update" >"$work/stdout" 2>"$work/stderr" &
pid=$!
started=0
for _ in $(seq 50); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if grep -q libqoffscreen "/proc/$pid/maps" 2>/dev/null; then started=1; break; fi
  sleep 0.1
done
sleep 1
alive=0
kill -0 "$pid" 2>/dev/null && alive=1
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
[[ $started -eq 1 && $alive -eq 1 ]] || { cat "$work/stderr" >&2; fail "the installed updater did not start and stay up"; }
[[ -z $(find "$work/home" -mindepth 1 -print -quit) ]] || fail "the updater wrote into the home: $(find "$work/home" -mindepth 1)"
echo "package: $(basename "$deb") — fields, contents, lintian, fresh root: OK"
