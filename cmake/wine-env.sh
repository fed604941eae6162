# Sourced by every script that starts Wine, so that all of them take the same
# loader and the same quiet defaults:
#   source cmake/wine-env.sh
# sets `wine` to Wine's 64-bit loader (empty where Wine is not installed: on
# PATH as wine64, else where Debian keeps it, else the wine wrapper) and
# exports WINEDEBUG (no debug channels) and WINEDLLOVERRIDES (no Mono or
# Gecko, so a new prefix never offers to install them), each unless the
# caller chose its own.
wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine || true)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
