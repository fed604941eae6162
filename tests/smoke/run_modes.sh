#!/usr/bin/env bash
# scripts/run and scripts/setup as a desktop's people start them: as root, as
# a user who has sudo, with "sudo scripts/run", and as a user with neither.
# Inside scratch_system.sh (a scratch /etc, /usr/lib/udev and /run), on a
# copy of the two scripts, with stand-ins early on PATH that record how they
# were called: apt-get and dpkg-query (nothing is installed), udevadm, cmake
# (its "build" writes a rule and a program that records its user, arguments
# and environment) and sudo (runs the command as root with a reset
# environment, as sudo does). Checks who installs, builds and runs, which
# variables reach the program, who owns build/, where the udev rule lands,
# when udev is told, and what each mode prints.
#
#   run_modes.sh <source dir>
set -uo pipefail
src=$1

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root (run inside scratch_system.sh)"
for tool in setpriv python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing: run scripts/setup"
done

failures=0
fail() { echo "FAIL [$case]: $*" >&2; failures=$((failures + 1)); }
expect_line() {  # file, fixed text that some line must contain
  grep -qF -- "$2" "$1" 2>/dev/null || fail "no line with \"$2\" in $(basename "$1"): $(cat "$1" 2>/dev/null)"
}
expect_no_line() {
  ! grep -qF -- "$2" "$1" 2>/dev/null || fail "a line with \"$2\" in $(basename "$1"): $(grep -F -- "$2" "$1")"
}

t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
chmod 0755 "$t"

# ---- a desktop user, known to the scratch /etc only
user=zentiq-desk
uid=61240
home=$t/home
mkdir -p "$home"
echo "$user:x:$uid:$uid::$home:/bin/sh" >>/etc/passwd
echo "$user:x:$uid:" >>/etc/group
chown "$uid:$uid" "$home"
mkdir -p "/run/user/$uid"
chown "$uid:$uid" "/run/user/$uid"
# A real sudo on this machine must not stand in for the missing one.
if real_sudo=$(command -v sudo); then mount --bind /dev/null "$real_sudo"; fi

# ---- the stand-ins
bin=$t/bin
log=$t/log
state=$t/state
mkdir -p "$bin" "$log" "$state"
chmod 1777 "$log"

# What "the build" configures from the rule template.
cat >"$t/built.rules" <<'RULE'
KERNEL=="hidraw*", SUBSYSTEM=="hidraw", ATTRS{idVendor}=="5a54", ATTRS{idProduct}=="5750", TAG+="uaccess"
RULE

cat >"$bin/dpkg-query" <<EOF
#!/bin/bash
# dpkg-query -W -f='\${Status}' PACKAGE: installed when listed in the state file
package=\${!#}
if grep -qx -- "\$package" "$state/installed" 2>/dev/null; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching \$package" >&2
exit 1
EOF

cat >"$bin/apt-get" <<EOF
#!/bin/bash
echo "uid=\$(id -u) DEBIAN_FRONTEND=\${DEBIAN_FRONTEND-} \$*" >>"$log/apt-get"
[[ \$(id -u) -eq 0 ]] || { echo "E: not root" >&2; exit 100; }
if [[ \$1 == install ]]; then
  for a in "\${@:2}"; do [[ \$a == -* ]] || echo "\$a" >>"$state/installed"; done
fi
EOF

cat >"$bin/udevadm" <<EOF
#!/bin/bash
echo "uid=\$(id -u) \$*" >>"$log/udevadm"
EOF

cat >"$bin/cmake" <<EOF
#!/bin/bash
echo "uid=\$(id -u) \$*" >>"$log/cmake"
case "\$1 \$2" in
  "--preset run")
    mkdir -p build/run/src/ui/linux
    cp "$t/built.rules" build/run/src/ui/linux/70-zentiq-update.rules
    touch build/run/build.ninja ;;
  "--build --preset")
    cat >build/run/src/ui/zentiq-update <<'PROGRAM'
#!/bin/bash
{
  echo "uid=\$(id -u) args=\$*"
  for v in DISPLAY XAUTHORITY WAYLAND_DISPLAY XDG_RUNTIME_DIR HOME; do echo "\$v=\${!v-<unset>}"; done
} >"$log/program"
PROGRAM
    chmod +x build/run/src/ui/zentiq-update ;;
esac
EOF

# sudo with its defaults: the command runs as root in a fresh environment
# that keeps DISPLAY and XAUTHORITY (sudo's default env_keep) and the
# VAR=value words given before the command. PATH is kept as it is so that the
# other stand-ins are found (a real sudo would use its secure_path).
cat >"$bin/sudo" <<EOF
#!/bin/bash
echo "uid=\$(id -u) \$*" >>"$log/sudo"
if [[ -e $state/sudo-refuses ]]; then echo "\$(id -un) is not in the sudoers file." >&2; exit 1; fi
set_vars=()
while [[ \${1-} == [A-Za-z_]*=* ]]; do set_vars+=("\$1"); shift; done
kept=()
for v in DISPLAY XAUTHORITY TERM PATH; do [[ -n \${!v+x} ]] && kept+=("\$v=\${!v}"); done
exec setpriv --reuid=0 --regid=0 --clear-groups -- env -i "\${kept[@]}" HOME=/root USER=root LOGNAME=root \
  SUDO_USER="\$(id -un)" SUDO_UID="\$(id -u)" SUDO_GID="\$(id -g)" SUDO_COMMAND="\$*" "\${set_vars[@]}" "\$@"
EOF
chmod 0755 "$bin"/*

# ---- helpers
# The two scripts in a fresh checkout that belongs to the user.
new_checkout() {
  rm -rf "$t/repo" "$log"/* "$state/installed"
  mkdir -p "$t/repo/scripts"
  cp "$src/scripts/run" "$src/scripts/setup" "$t/repo/scripts/"
  chown -R "$uid:$uid" "$t/repo"
  rm -f /etc/udev/rules.d/70-zentiq-update.rules /usr/lib/udev/rules.d/70-zentiq-update.rules /run/udev/control
}
udev_runs() {
  mkdir -p /run/udev
  python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET).bind(sys.argv[1])' /run/udev/control
}
mark_installed() { printf '%s\n' "$@" >>"$state/installed"; }
desktop_env=(DISPLAY=:7 XAUTHORITY="$home/.Xauthority" WAYLAND_DISPLAY=wayland-7 XDG_RUNTIME_DIR="/run/user/$uid")
# as_root|as_user|as_user_without_sudo COMMAND...: output in $out, status in $status
run_as() {
  local who=$1
  shift
  local env_=(PATH="$bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" LANG=C.UTF-8)
  local prefix=()
  case $who in
    as_root) env_+=(HOME=/root USER=root LOGNAME=root) ;;
    as_user | as_user_without_sudo)
      env_+=(HOME="$home" USER="$user" LOGNAME="$user")
      prefix=(setpriv --reuid="$uid" --regid="$uid" --init-groups)
      # The stand-in sudo becomes root through setpriv: the user's processes
      # may change their user id, nothing more (files are still checked
      # against the user's).
      [[ $who == as_user ]] && prefix+=(--inh-caps=+setuid,+setgid --ambient-caps=+setuid,+setgid)
      [[ $who == as_user_without_sudo ]] && env_[0]="PATH=$t/nosudo:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
      ;;
  esac
  out=$(cd "$t/repo" && "${prefix[@]}" env -i "${env_[@]}" "${desktop_env[@]}" timeout 60 "$@" 2>&1)
  status=$?
  echo "$out" >"$t/out"
}
owner() { stat -c %u "$1" 2>/dev/null; }
check_rule_installed() {
  local r=/etc/udev/rules.d/70-zentiq-update.rules
  cmp -s "$t/built.rules" "$r" || fail "the rule is not the build's in /etc/udev/rules.d"
  [[ $(stat -c '%u %a' "$r" 2>/dev/null) == "0 644" ]] || fail "the rule is not root's with mode 644: $(stat -c '%u %a' "$r" 2>&1)"
}
check_program() {  # uid, then VAR=value lines expected in the program's record
  local expected_uid=$1
  shift
  [[ -f $log/program ]] || { fail "the program did not start: $out"; return; }
  expect_line "$log/program" "uid=$expected_uid args=--probe"
  for line in "$@"; do grep -qx -- "$line" "$log/program" || fail "the program saw not $line: $(cat "$log/program")"; done
}
# udev, running, was told to read the rules again and to apply them to the
# nodes there are, as root.
check_udev_told() {
  expect_line "$log/udevadm" "uid=0 control --reload-rules"
  expect_line "$log/udevadm" "uid=0 trigger --subsystem-match=hidraw --action=change"
}
# The run set, as the stand-in apt-get received it in its install line.
installed_by_apt() { sed -n 's/.* install -y -qq --no-install-recommends //p' "$log/apt-get"; }

# The stand-ins without sudo, for the user who has none.
mkdir -p "$t/nosudo"
for tool in apt-get dpkg-query udevadm cmake; do ln -s "$bin/$tool" "$t/nosudo/$tool"; done

# ---- as root, on a machine where udev runs
case="root"
new_checkout
udev_runs
run_as as_root scripts/run --probe
[[ $status -eq 0 ]] || fail "exit status $status: $out"
expect_line "$log/apt-get" "uid=0 DEBIAN_FRONTEND=noninteractive update -qq"
expect_line "$log/apt-get" "uid=0 DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends build-essential"
[[ ! -e $log/sudo ]] || fail "root called sudo: $(cat "$log/sudo")"
run_set=$(installed_by_apt)
for heavy in wine g++-mingw clang tesseract xvfb libgtest; do
  ! grep -q "$heavy" <<<"$run_set" || fail "scripts/run installs $heavy: $run_set"
done
expect_line "$log/cmake" "uid=0 --preset run"
check_rule_installed
check_udev_told
check_program 0 DISPLAY=:7 WAYLAND_DISPLAY=wayland-7
expect_line "$t/out" "run: installed the udev rule /etc/udev/rules.d/70-zentiq-update.rules"

# ---- as a user with sudo: sudo for the packages and the rule, the rest as
# the user; a second run asks sudo for nothing
case="user with sudo"
new_checkout
udev_runs
run_as as_user scripts/run --probe
[[ $status -eq 0 ]] || fail "exit status $status: $out"
expect_line "$log/sudo" "uid=$uid DEBIAN_FRONTEND=noninteractive apt-get update -qq"
expect_line "$log/sudo" "uid=$uid DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends"
# The variable reaches apt-get through sudo's reset environment.
expect_line "$log/apt-get" "uid=0 DEBIAN_FRONTEND=noninteractive install"
expect_line "$log/sudo" "uid=$uid install -D -m 0644 build/run/src/ui/linux/70-zentiq-update.rules /etc/udev/rules.d/70-zentiq-update.rules"
check_udev_told
expect_line "$log/cmake" "uid=$uid --preset run"
expect_no_line "$log/cmake" "uid=0"
[[ $(owner "$t/repo/build") == "$uid" && $(owner "$t/repo/build/run") == "$uid" ]] || fail "build/ is not the user's"
[[ -z $(find "$t/repo" ! -uid "$uid" -print -quit) ]] || fail "root left files in the checkout: $(find "$t/repo" ! -uid "$uid")"
check_rule_installed
check_program "$uid" DISPLAY=:7 XAUTHORITY="$home/.Xauthority" WAYLAND_DISPLAY=wayland-7 XDG_RUNTIME_DIR="/run/user/$uid" HOME="$home"
rm -f "$log"/*
run_as as_user scripts/run --probe
[[ $status -eq 0 ]] || fail "second run: exit status $status: $out"
[[ ! -e $log/sudo ]] || fail "the second run called sudo: $(cat "$log/sudo")"
check_program "$uid" DISPLAY=:7

# ---- scripts/setup as that user: the full set for the tests; the run set is
# part of it; an unknown option is refused
case="setup"
new_checkout
run_as as_user scripts/setup
[[ $status -eq 0 ]] || fail "exit status $status: $out"
full_set=" $(installed_by_apt) "
for p in $run_set; do
  [[ $full_set == *" $p "* ]] || fail "the full set lacks $p of the run set"
done
for p in xvfb wine libgtest-dev clang-16; do
  [[ $full_set == *" $p "* ]] || fail "the full set lacks $p"
done
run_as as_user scripts/setup --bogus
[[ $status -eq 2 ]] && grep -q 'usage: scripts/setup \[--run\]' <<<"$out" || fail "--bogus: status $status: $out"

# ---- "sudo scripts/run": root installs, the user who called sudo builds and
# runs; udev does not run here (a container), so it is not called
case="sudo scripts/run"
new_checkout
mkdir -p "$t/repo/build"  # left root's by an earlier run as root
run_as as_user sudo scripts/run --probe
[[ $status -ne 0 ]] || fail "went on with a root-owned build/"
grep -q "run: build belongs to root, not to $user .*sudo rm -rf build" <<<"$out" || fail "no word on the root-owned build/: $out"
rmdir "$t/repo/build"
rm -f "$log"/* "$state/installed"
run_as as_user sudo scripts/run --probe
[[ $status -eq 0 ]] || fail "exit status $status: $out"
expect_line "$t/out" "run: installing as root, building and starting zentiq-update as $user"
expect_line "$log/apt-get" "uid=0 DEBIAN_FRONTEND=noninteractive install"
expect_line "$log/cmake" "uid=$uid --preset run"
expect_no_line "$log/cmake" "uid=0"
[[ -z $(find "$t/repo" ! -uid "$uid" -print -quit) ]] || fail "root left files in the checkout: $(find "$t/repo" ! -uid "$uid")"
check_rule_installed
[[ ! -e $log/udevadm ]] || fail "udev was called where it does not run: $(cat "$log/udevadm")"
# sudo dropped WAYLAND_DISPLAY and XDG_RUNTIME_DIR; the runtime folder is the
# user's own, found again; the program runs in the user's home.
check_program "$uid" DISPLAY=:7 XAUTHORITY="$home/.Xauthority" XDG_RUNTIME_DIR="/run/user/$uid" HOME="$home" \
  "WAYLAND_DISPLAY=<unset>"

# ---- as a user with neither root nor sudo: one line that says what to run
# as root, and no build; with the packages there, the program starts and a
# line says how to install the rule
case="user without sudo"
new_checkout
run_as as_user_without_sudo scripts/run --probe
[[ $status -ne 0 ]] || fail "succeeded with the packages missing"
[[ $(wc -l <<<"$out") -eq 1 ]] || fail "not one line: $out"
grep -q "^setup: missing build-essential .*; as root, run: apt-get update && apt-get install --no-install-recommends build-essential" <<<"$out" \
  || fail "the line does not say what to run as root: $out"
! grep -q "command not found" <<<"$out" || fail "$out"
[[ ! -e $t/repo/build && ! -e $log/apt-get ]] || fail "built or installed anyway"
mark_installed $run_set
run_as as_user_without_sudo scripts/run --probe
[[ $status -eq 0 ]] || fail "exit status $status: $out"
[[ ! -e /etc/udev/rules.d/70-zentiq-update.rules ]] || fail "a rule was installed without root"
expect_line "$t/out" "run: the udev rule is not installed, so only root can open the controller; as root, run: install -m 0644 $t/repo/build/run/src/ui/linux/70-zentiq-update.rules /etc/udev/rules.d/"
check_program "$uid" DISPLAY=:7 WAYLAND_DISPLAY=wayland-7

# ---- a user whom sudo refuses: with the packages there, the program starts
# all the same, and the same line says how to install the rule
case="sudo refuses"
new_checkout
mark_installed $run_set
touch "$state/sudo-refuses"
run_as as_user scripts/run --probe
rm -f "$state/sudo-refuses"
[[ $status -eq 0 ]] || fail "exit status $status: $out"
expect_line "$t/out" "is not in the sudoers file"
expect_line "$t/out" "run: the udev rule is not installed, so only root can open the controller; as root, run:"
check_program "$uid" DISPLAY=:7

# ---- a package's rule is already in /usr/lib/udev/rules.d: the same one is
# left alone; another (an older vendor id) is replaced from /etc, the
# package's file untouched
case="package rule"
new_checkout
mark_installed $run_set
cp "$t/built.rules" /usr/lib/udev/rules.d/70-zentiq-update.rules
run_as as_root scripts/run --probe
[[ $status -eq 0 && ! -e /etc/udev/rules.d/70-zentiq-update.rules ]] || fail "the same rule installed again: $out"
echo "# an older rule" >/usr/lib/udev/rules.d/70-zentiq-update.rules
run_as as_root scripts/run --probe
[[ $status -eq 0 ]] || fail "exit status $status: $out"
check_rule_installed
[[ $(cat /usr/lib/udev/rules.d/70-zentiq-update.rules) == "# an older rule" ]] || fail "the package's rule was changed"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/run and scripts/setup: root, user with sudo, sudo scripts/run, user without sudo, sudo refusing, a package's rule: OK"
