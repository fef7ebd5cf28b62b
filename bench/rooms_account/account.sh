#!/usr/bin/env bash
# The benchmark account of 1,000 rooms and 5 spaces on a throw-away homeserver.
#
#   account.sh start <workdir>   start a homeserver in <workdir> holding the account; prints
#                                VELTO_TEST_HOMESERVER=… and VELTO_BENCH_ACCOUNT=<workdir>/account.json
#                                (user id, localpart and password of the account)
#   account.sh stop <workdir>    stop it
#
# Making the account takes minutes, so it is made once (generate.mjs on a fresh homeserver) and
# the homeserver's data folder (database, signing key, media) is kept as a snapshot in
# <cache>/rooms-account-v<version>, outside the clone beside the homeserver's chroot. Each start
# copies the snapshot into a fresh workdir, so runs never change it. Bump `version` whenever
# generate.mjs changes what it makes.
set -euo pipefail

version=1

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
synapse="$here/../../tests/support/synapse/synapse.sh"

# The same cache folder synapse.sh uses for its chroot.
if [ -n "${VELTO_CACHE:-}" ]; then
  cache="$VELTO_CACHE"
else
  cache="$HOME/.cache/velto"
  account_home="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
  if [ ! -d "$cache/synapse-sid" ] && [ -n "$account_home" ] && [ -d "$account_home/.cache/velto/synapse-sid" ]; then
    cache="$account_home/.cache/velto"
  fi
fi
snapshot="$cache/rooms-account-v$version"

die() { echo "account.sh: $*" >&2; exit 1; }
log() { echo "account.sh: $*" >&2; }

# The homeserver the account was made on, which ends with the script.
server=""
stop_generating() {
  [ -n "$1" ] || return 0
  "$synapse" stop "$1" >/dev/null 2>&1 || true
  rm -rf --one-file-system "$1"
}

# Makes the snapshot unless it exists; concurrent runs wait for one maker.
ensure_snapshot() {
  [ -f "$snapshot/account.json" ] && return 0
  mkdir -p "$cache"
  exec 8>"$cache/rooms-account.lock"
  flock 8
  if [ -f "$snapshot/account.json" ]; then exec 8>&-; return 0; fi
  local work="$snapshot.partial" out url
  rm -rf --one-file-system "$work"
  mkdir -p "$work"
  # The homeserver commits every event on its own; in memory (tmpfs) that takes minutes, on a
  # disk that syncs each commit it takes far longer.
  server="$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo "$work")/velto-account.XXXXXX")"
  chmod 0755 "$server"
  trap 'stop_generating "$server"' EXIT
  log "making the benchmark account (minutes; once per version) in $snapshot"
  out="$("$synapse" start "$server")" || die "the homeserver did not start"
  url="$(printf '%s\n' "$out" | sed -n 's/^VELTO_TEST_HOMESERVER=//p' | tail -1)"
  if ! node "$here/generate.mjs" "$url" "$work/account.json"; then
    cp "$server/homeserver.log" "$work/" 2>/dev/null || true
    die "generating the account failed (homeserver log: $work/homeserver.log)"
  fi
  # A clean stop leaves the database complete before it is copied.
  "$synapse" stop "$server"
  printf '%s\n' "$out" | head -n 1 | sed 's/^synapse: //; s/, pid .*//' >"$work/made-with"
  cp -a "$server/data" "$work/data"
  mv "$work" "$snapshot"
  exec 8>&-
  log "account ready: $snapshot ($(du -sh "$snapshot" | cut -f1))"
}

cmd_start() {
  [ $# -eq 1 ] || die "usage: account.sh start <workdir>"
  ensure_snapshot
  local wd="$1"
  [ -e "$wd/data" ] && die "$wd already holds a homeserver's data"
  mkdir -p "$wd"
  cp -a "$snapshot/data" "$wd/data"
  install -m 0600 "$snapshot/account.json" "$wd/account.json"
  "$synapse" start "$wd" | tail -n 1
  echo "VELTO_BENCH_ACCOUNT=$(realpath "$wd")/account.json"
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; "$synapse" stop "$@" ;;
  *) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
