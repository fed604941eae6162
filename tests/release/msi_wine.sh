#!/usr/bin/env bash
# The release's installer under Wine, in a Wine prefix of this test's own:
#  - a quiet install puts every file of the portable archive into
#    Program Files\Zentiq Update, a Start-menu shortcut with the icon, and one
#    entry in Apps & Features (name, publisher, version, folder, icon);
#  - the console program zentiq-flash.exe is among them and runs from there;
#  - the program started through that shortcut shows its window (found by
#    its title on an Xvfb display), and closes with Escape; pictures of the
#    window, the Start-menu folder and the list of installed programs;
#  - upgrades: an older version (in the first three fields, and in the
#    fourth alone) is replaced, leaving one entry and the release's files; a
#    newer one is kept and the release refuses to install over it;
#  - uninstalling leaves no file, folder, shortcut, entry or registry key.
# Installers of the other versions are made here from the release's own
# files, with a marker in their README and one file of their own.
#
#   msi_wine.sh DIST VERSION OUT PREFIX
#
# Exits 77 (skipped) where Wine, Xvfb, xdotool or ImageMagick is missing.
set -uo pipefail
dist=$1 version=$2 out=$(realpath -m -- "$3") prefix=$(realpath -m -- "$4")  # Wine takes only a full path
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
wine_run=$root/cmake/wine-run.sh

# Wine's loader is found by wine-run.sh; its server comes with every Wine.
for tool in wineserver Xvfb xdotool xdpyinfo import; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

msi=$dist/zentiq-update-$version-win64.msi
zip=$dist/zentiq-update-$version-win64.zip
[[ -f $msi && -f $zip ]] || { echo "FAIL: no $msi or $zip"; exit 1; }
mkdir -p "$out"
rm -f "$out"/*.png "$out"/*.log

work=$(mktemp -d)
source "$root/tests/smoke/xvfb.sh"
cleanup() {
  WINEPREFIX=$prefix timeout 30 wineserver -k 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# No menu entries, icons or file associations in the Linux user's home: Wine's
# menu builder is off, and the home is one of this test's, kept beside the
# prefix (whose Desktop and Documents folders point into it).
export HOME=$prefix-home
export WINEPREFIX=$prefix WINEARCH=win64 ZENTIQ_WINE_WINDOWS=1
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# ---- an X display of our own, on a number Xvfb finds free
start_xvfb "$out" 1024x768x24 || fail "Xvfb did not start (see $out/xvfb.log)"

# ---- the prefix: made once and kept; one left behind by an interrupted run
# with anything of ours installed is made again
wine() { timeout "${WINE_TIMEOUT:-120}" "$wine_run" "$prefix" "$@"; }
if [[ -e $prefix ]] && { [[ -n $(find "$prefix/drive_c" -iname '*zentiq*' -print -quit 2>/dev/null) ]] ||
                         grep -qi 'Software\\\\Zentiq' "$prefix/system.reg" 2>/dev/null; }; then
  echo "the prefix holds an earlier run's installation: making it again"
  rm -rf "$prefix" "$HOME"
fi
mkdir -p "$HOME"
WINE_TIMEOUT=300 wine cmd /c exit >/dev/null 2>&1 || fail "Wine could not make or start the prefix $prefix"
timeout 60 wineserver -w
timeout 10 wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

c_drive=$prefix/drive_c
install_dir="$c_drive/Program Files/Zentiq Update"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

msiexec() {  # msiexec LOG ARGS...: the installer's exit status (Windows' code modulo 256 under Wine)
  local log=$1; shift
  wine msiexec "$@" /qn /l*v "$(winepath_of "$out/$log")" </dev/null >/dev/null 2>&1
}
winepath_of() { echo "Z:${1//\//\\}"; }

# arp: "version<TAB>publisher<TAB>install location" of each Apps & Features
# entry named Zentiq Update
arp() {
  wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY_/ { if (name == "Zentiq Update") print ver "\t" pub "\t" loc; name = ver = pub = loc = ""; next }
    $1 == "DisplayName"     { sub(/^ *DisplayName +REG_SZ +/, ""); name = $0 }
    $1 == "DisplayVersion"  { sub(/^ *DisplayVersion +REG_SZ +/, ""); ver = $0 }
    $1 == "Publisher"       { sub(/^ *Publisher +REG_SZ +/, ""); pub = $0 }
    $1 == "InstallLocation" { sub(/^ *InstallLocation +REG_SZ +/, ""); loc = $0 }
    END { if (name == "Zentiq Update") print ver "\t" pub "\t" loc }'
}
arp_versions() { arp | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//'; }

# The Start-menu shortcuts: Windows puts a per-machine shortcut into the
# common Programs folder (ProgramData); Wine 8 puts it into the user's.
shortcuts() {
  find "$c_drive/ProgramData/Microsoft/Windows/Start Menu" \
       "$c_drive"/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu" -iname '*.lnk' 2>/dev/null |
    grep -i zentiq
}

# What must be gone once nothing of ours is installed.
expect_clean() {
  local left
  left=$(find "$c_drive" -iname '*zentiq*' 2>/dev/null)
  [[ -z $left ]] || fail "$1: left behind: $left"
  [[ -z $(arp) ]] || fail "$1: Apps & Features still lists: $(arp)"
  wine reg query 'HKLM\Software\Zentiq' >/dev/null 2>&1 && fail "$1: the key HKLM\\Software\\Zentiq is still there"
  [[ -z $(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | grep -i 'Zentiq') ]] ||
    fail "$1: the installer still knows a Zentiq product"
  return 0
}

# The release's files, as the portable archive holds them.
payload=$work/payload
python3 -m zipfile -e "$zip" "$work/zip" || fail "cannot unpack $zip"
mv "$work/zip/zentiq-update-$version-win64" "$payload"

expect_release_files() {
  local file name
  diff <(ls "$payload") <(ls "$install_dir" 2>/dev/null) >/dev/null ||
    fail "$1: Program Files\\Zentiq Update holds [$(ls "$install_dir" 2>/dev/null | tr '\n' ' ')], the archive [$(ls "$payload" | tr '\n' ' ')]"
  for file in "$payload"/*; do
    name=$(basename "$file")
    cmp -s "$file" "$install_dir/$name" || fail "$1: the installed $name is not the release's"
  done
}

expect_clean "before the first install"

# ============================================================ install
msiexec install.log /i "$(winepath_of "$msi")"; status=$?
[[ $status -eq 0 ]] || fail "install: msiexec exited with $status (see $out/install.log)"
expect_release_files "install"
echo "install: Program Files\\Zentiq Update holds $(ls "$install_dir" | tr '\n' ' ')"

# The console program beside the window's, started from where it was
# installed: its help on standard output, exit status 0.
[[ -f $install_dir/zentiq-flash.exe ]] || fail "install: no zentiq-flash.exe in Program Files\\Zentiq Update"
wine 'C:\Program Files\Zentiq Update\zentiq-flash.exe' --help </dev/null >"$out/flash-help.log" 2>&1; status=$?
[[ $status -eq 0 ]] && grep -q '^usage: zentiq-flash list' "$out/flash-help.log" ||
  fail "install: the installed zentiq-flash.exe --help exited with $status: $(head -c 300 "$out/flash-help.log")"
echo "install: zentiq-flash.exe --help from Program Files: $(head -n 1 "$out/flash-help.log")"

entries=$(arp)
[[ $(wc -l <<<"$entries") -eq 1 ]] || fail "install: Apps & Features lists [$entries]"
IFS=$'\t' read -r arp_version arp_publisher arp_location <<<"$entries"
[[ $arp_version == "$version" && $arp_publisher == Zentiq && $arp_location == 'C:\Program Files\Zentiq Update\' ]] ||
  fail "install: Apps & Features entry: version \"$arp_version\", publisher \"$arp_publisher\", folder \"$arp_location\""
echo "install: Apps & Features: Zentiq Update, version $arp_version, publisher $arp_publisher, in $arp_location"

# Apps & Features takes the product's icon from the installer's registration.
icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
       sed -n 's/^ *ProductIcon *REG_SZ *//p')
[[ $icon == 'C:\'* ]] || fail "install: no ProductIcon for the entry"
icon_file=$c_drive/$(tr '\\' / <<<"${icon#C:\\}")
cmp -s "$icon_file" "$root/res/zentiq-update.ico" || fail "install: the entry's icon $icon is not the program's"
echo "install: the entry's icon is $icon"

mapfile -t links < <(shortcuts)
[[ ${#links[@]} -eq 1 ]] || fail "install: Start-menu shortcuts: ${links[*]:-none}"
link=${links[0]}
[[ $(basename "$link") == "Zentiq Update.lnk" ]] || fail "install: the shortcut is called $(basename "$link")"
strings -el "$link" | grep -qi 'zentiq-update\.exe' || strings "$link" | grep -qi 'zentiq-update\.exe' ||
  fail "install: $link does not point to zentiq-update.exe"
# Its icon is the one the installer keeps for the product (the entry's icon).
strings -el "$link" | grep -qiF "${icon##*\\}" || fail "install: the shortcut does not take its icon from $icon"
echo "install: Start-menu shortcut ${link#"$c_drive"/}, icon $icon"
[[ -z $(find "$HOME" -mindepth 1 -path '*/.local/share/applications*' -print -quit) ]] ||
  fail "install: Wine wrote menu entries into the home"

# ---- the program, started as the Start menu starts it: through the shortcut
wait_window() {  # wait_window SECONDS TITLE-REGEX: the first such window's id
  local until=$((SECONDS + $1)) id
  while ((SECONDS < until)); do
    id=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.3
  done
  return 1
}
wait_gone() {  # wait_gone SECONDS WINDOW-ID
  local until=$((SECONDS + $1))
  while ((SECONDS < until)); do
    xdotool getwindowname "$2" >/dev/null 2>&1 || return 0
    sleep 0.3
  done
  return 1
}
wine start /wait /unix "$link" </dev/null >"$out/program.log" 2>&1 &
started=$!
main=$(wait_window 60 '^Zentiq Update v2\.00$') || fail "the installed program showed no window titled \"Zentiq Update v2.00\""
sleep 1  # the first paint
import -window root "$out/installed-window.png"
echo "program: window \"$(xdotool getwindowname "$main")\" (picture: $out/installed-window.png)"
xdotool windowfocus --sync "$main" 2>/dev/null
xdotool key --clearmodifiers Escape
wait_gone 30 "$main" || fail "the installed program's window did not close on Escape"
for _ in $(seq 100); do kill -0 "$started" 2>/dev/null || break; sleep 0.2; done
kill -0 "$started" 2>/dev/null && fail "the installed program did not end after its window closed"
wait "$started" || fail "the installed program ended with status $?"

# ---- pictures: the list of installed programs (Wine's Add/Remove Programs),
# the Start menu of Wine's desktop and the Start-menu folder in Wine's
# explorer. Wine's own programs do not all end with their process (explorer
# hands its window to the desktop's), so all of Wine is ended afterwards.
wine control appwiz.cpl </dev/null >/dev/null 2>&1 &
shown=($!)
wait_window 30 '^Add/Remove Programs$' >/dev/null || fail "Wine showed no list of installed programs"
sleep 2
import -window root "$out/installed-programs.png"

wine explorer /desktop=shell,640x480 </dev/null >/dev/null 2>&1 &
shown+=($!)
desktop=$(wait_window 30 '^shell - Wine desktop$') || fail "Wine showed no desktop"
sleep 2
eval "$(xdotool getwindowgeometry --shell "$desktop")"
xdotool mousemove $((X + 20)) $((Y + HEIGHT - 10)) click 1   # Start, at the desktop's bottom left
sleep 1
xdotool key Down Right                                       # Programs, and its submenu
sleep 1
import -window "$desktop" "$out/start-menu.png"

programs_dir=$(dirname "${link#"$c_drive"/}")
wine explorer "C:\\${programs_dir//\//\\}" </dev/null >/dev/null 2>&1 &
shown+=($!)
view=$(wait_window 30 '^Programs$') || fail "Wine's explorer showed no Programs folder"
sleep 2
import -window "$view" "$out/start-menu-folder.png"
echo "pictures: $out/installed-programs.png $out/start-menu.png $out/start-menu-folder.png"

timeout 60 wineserver -k 2>/dev/null
timeout 60 wineserver -w
timeout 10 wineserver -p </dev/null >/dev/null 2>&1
wait "${shown[@]}" 2>/dev/null

# ============================================================ uninstall
msiexec uninstall.log /x "$(winepath_of "$msi")"; status=$?
[[ $status -eq 0 ]] || fail "uninstall: msiexec exited with $status (see $out/uninstall.log)"
expect_clean "uninstall"
[[ ! -e $icon_file ]] || fail "uninstall: the entry's icon $icon is still there"
echo "uninstall: no file, folder, shortcut, entry or key left"

# ============================================================ upgrades
IFS=. read -r major minor build tweak <<<"$version"
tweak=${tweak:-0}

# other_msi VERSION: an installer of VERSION made from the release's files,
# with a README of its own and one file the release does not have.
other_msi() {
  local v=$1 dir=$work/payload-$1
  cp -r "$payload" "$dir"
  printf '\nThe files of version %s.\n' "$v" >> "$dir/README.md"
  echo "$v" > "$dir/only-in-$v.txt"
  "$root/res/windows/make_msi.py" --version "$v" --payload "$dir" --icon "$root/res/zentiq-update.ico" \
    --out "$work/other-$v.msi" >/dev/null || fail "make_msi.py could not make version $v"
  echo "$work/other-$v.msi"
}

# first installed | how it differs   | the release then
cases=()
if ((build > 0)); then older=$major.$minor.$((build - 1)).$tweak
elif ((minor > 0)); then older=$major.$((minor - 1)).$build.$tweak
elif ((major > 0)); then older=$((major - 1)).$minor.$build.$tweak
else older=""; fi
[[ -n $older ]] && cases+=("$older|older in the first three fields|replaces it")
((tweak > 0)) && cases+=("$major.$minor.$build.$((tweak - 1))|older in the fourth field|replaces it")
cases+=("$major.$minor.$build.$((tweak + 1))|newer in the fourth field|refuses")
cases+=("$major.$minor.$((build + 1)).$tweak|newer in the first three fields|refuses")

for row in "${cases[@]}"; do
  IFS='|' read -r other how expected <<<"$row"
  what="$other ($how), then $version"
  other=$(other_msi "$other") || exit 1
  other_version=$(basename "$other" .msi); other_version=${other_version#other-}
  msiexec "upgrade-$other_version-first.log" /i "$(winepath_of "$other")"; status=$?
  [[ $status -eq 0 ]] || fail "$what: installing $other_version exited with $status"
  [[ $(arp_versions) == "$other_version" ]] || fail "$what: after installing $other_version: [$(arp_versions)]"

  msiexec "upgrade-$other_version-release.log" /i "$(winepath_of "$msi")"; status=$?
  if [[ $expected == "replaces it" ]]; then
    [[ $status -eq 0 ]] || fail "$what: the release's install exited with $status"
    [[ $(arp_versions) == "$version" ]] || fail "$what: Apps & Features lists [$(arp_versions)], not $version alone"
    expect_release_files "$what"
    remove=$msi
  else
    # 1603, fatal error during installation, modulo 256
    [[ $status -eq 67 ]] || fail "$what: the release's install exited with $status, not 1603 (67 under Wine)"
    [[ $(arp_versions) == "$other_version" ]] || fail "$what: Apps & Features lists [$(arp_versions)]"
    [[ -f "$install_dir/only-in-$other_version.txt" ]] || fail "$what: the newer version's files were touched"
    remove=$other
  fi
  echo "upgrade: $what: $expected; Apps & Features lists $(arp_versions)"
  msiexec "upgrade-$other_version-uninstall.log" /x "$(winepath_of "$remove")"; status=$?
  [[ $status -eq 0 ]] || fail "$what: uninstall exited with $status"
  expect_clean "$what, uninstalled"
done
echo "msi: install, shortcut, program, Apps & Features, upgrades and uninstall under Wine: OK"
