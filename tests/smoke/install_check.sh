#!/usr/bin/env bash
# `cmake --install` into a staging folder lays out the program, the udev rule,
# the desktop entry, the icons and the AppStream metainfo, and the desktop's
# own validators accept them.
#
#   install_check.sh <build-dir> <stage-dir> <vendor-hex-lowercase>
set -euo pipefail
build=$1
stage=$2
vendor=$3
for tool in desktop-file-validate appstreamcli identify; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -x $stage/bin/zentiq-update ]] || fail "bin/zentiq-update missing"
[[ -x $stage/bin/zentiq-package ]] || fail "bin/zentiq-package missing"
[[ -x $stage/bin/zentiq-flash ]] || fail "bin/zentiq-flash missing"
[[ ! -e $stage/bin/zentiq-update-demo ]] || fail "the demo must not be installed"

rule=$stage/lib/udev/rules.d/70-zentiq-update.rules
[[ -f $rule ]] || fail "udev rule missing"
rules=$(grep -v '^#' "$rule" | grep -v '^$')
for pair in "0483:5750" "$vendor:5750" "$vendor:3208"; do
  v=${pair%:*} p=${pair#*:}
  grep -q "KERNEL==\"hidraw\*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"$v\", ATTRS{idProduct}==\"$p\", TAG+=\"uaccess\"" <<<"$rules" \
    || fail "no uaccess rule for $pair"
done
[[ $(wc -l <<<"$rules") -eq 3 ]] || fail "the rule file holds other rules"
! grep -q 'MODE' <<<"$rules" || fail "the rule sets a mode; access goes to the seat's user only"

desktop=$stage/share/applications/com.zentiq.Update.desktop
[[ -f $desktop ]] || fail "desktop entry missing"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -q '^Exec=zentiq-update$' "$desktop" || fail "Exec line"
grep -q '^Icon=zentiq-update$' "$desktop" || fail "Icon line"

metainfo=$stage/share/metainfo/com.zentiq.Update.metainfo.xml
[[ -f $metainfo ]] || fail "metainfo missing"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
upper=${vendor^^}
for alias in "usb:v0483p5750d*" "usb:v${upper}p5750d*" "usb:v${upper}p3208d*"; do
  grep -qF "<modalias>$alias</modalias>" "$metainfo" || fail "modalias $alias"
done

for size in 32 64 128; do
  png=$stage/share/icons/hicolor/${size}x${size}/apps/zentiq-update.png
  [[ -f $png ]] || fail "icon ${size}x${size} missing"
  [[ $(identify -format '%m %wx%h' "$png") == "PNG ${size}x${size}" ]] || fail "icon $png is not a ${size}x${size} PNG"
done
echo "install layout and validators: OK"
