#!/usr/bin/env bash
# Runs a throw-away Synapse homeserver for the integration tests.
#
#   synapse.sh prepare                           build (or reuse) the Debian unstable chroot with matrix-synapse
#   synapse.sh start <workdir> [--oauth]         start a fresh server whose files live in <workdir>;
#                                                with --oauth it delegates sign-in to the test
#                                                authorization server (tests/support/oauth)
#   synapse.sh stop <workdir>                    stop it (never fails when it is not running)
#   synapse.sh register <base_url> <user> <pw>   register a user through open registration, print the JSON
#
# The chroot lives outside the clone: ${VELTO_CACHE:-$HOME/.cache/velto}/synapse-sid. Each server runs
# in its own mount namespace, so whatever it mounts (/proc, device nodes, its workdir) disappears with
# it, and several servers (one per engineer, one per test run) can share the chroot at once.
set -euo pipefail

# Bump when the way the chroot is built changes, so old caches get rebuilt.
recipe=1

set_cache() {
  cache_dir="$1"
  root="$cache_dir/synapse-sid"
  stamp="$root/.velto-ready"
}

# VELTO_CACHE when set; otherwise $HOME's cache. Test runs point HOME at a temporary folder, so
# when that has no chroot but the account's own home has a complete one, that one is used.
if [ -n "${VELTO_CACHE:-}" ]; then
  set_cache "$VELTO_CACHE"
else
  account_home="$(getent passwd "$(id -u)" | cut -d: -f6 || true)"
  set_cache "$HOME/.cache/velto"
  if [ ! -f "$stamp" ] && [ -n "$account_home" ] && [ -f "$account_home/.cache/velto/synapse-sid/.velto-ready" ]; then
    set_cache "$account_home/.cache/velto"
  fi
fi

die() { echo "synapse.sh: $*" >&2; exit 1; }
log() { echo "synapse.sh: $*" >&2; }

usage() {
  sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "$1 needs root (debootstrap, chroot and mount namespaces)"
}

# The Debian mirror this machine already uses, read from apt's own configuration.
debian_mirror() {
  if [ -n "${VELTO_DEBIAN_MIRROR:-}" ]; then echo "$VELTO_DEBIAN_MIRROR"; return; fi
  local f uri
  # deb822 files: the first URIs line of a stanza whose suites are not the security archive.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '
      BEGIN { RS=""; FS="\n" }
      {
        u=""; s=""; en=1
        for (i=1;i<=NF;i++) {
          if ($i ~ /^URIs:/)    { sub(/^URIs:[ \t]*/, "", $i); split($i, a, /[ \t]+/); u=a[1] }
          if ($i ~ /^Suites:/)  { s=$i }
          if ($i ~ /^Enabled:[ \t]*no/) { en=0 }
        }
        if (en && u ~ /\/debian\/?$/ && s !~ /-security/) { print u; exit }
      }' "$f")
    [ -n "$uri" ] && { echo "${uri%/}"; return; }
  done
  # One-line format.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1=="deb" {
        i=2; if ($2 ~ /^\[/) { while (i<=NF && $i !~ /\]$/) i++; i++ }
        if ($i ~ /\/debian\/?$/ && $(i+1) !~ /-security/) { print $i; exit }
      }' "$f")
    [ -n "$uri" ] && { echo "${uri%/}"; return; }
  done
  die "no Debian mirror found in /etc/apt/sources.list(.d); set VELTO_DEBIAN_MIRROR"
}

# Unmounts whatever an interrupted build left mounted below a chroot folder (deepest first).
unmount_below() {
  local dir="$1" m
  [ -d "$dir" ] || return 0
  dir="$(realpath "$dir")"
  awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
}

chroot_ready() {
  [ -f "$stamp" ] && grep -qx "recipe=$recipe" "$stamp" && [ -x "$root/usr/bin/python3" ]
}

cmd_prepare() {
  need_root prepare
  mkdir -p "$cache_dir"
  # Concurrent test runs wait for one build instead of racing on the same folder.
  exec 9>"$cache_dir/synapse-sid.lock"
  flock 9
  build_chroot
  # Close the lock so a server started afterwards by this script does not inherit it.
  exec 9>&-
}

build_chroot() {
  if chroot_ready; then
    log "chroot ready: $root ($(sed -n 's/^synapse=//p' "$stamp"))"
    return 0
  fi
  local mirror work started
  mirror="$(debian_mirror)"
  work="$root.partial"
  started=$(date +%s)
  log "building the Debian unstable chroot in $root (a few minutes)"
  unmount_below "$work"
  rm -rf --one-file-system "$work"
  if [ -e "$root" ]; then
    unmount_below "$root"
    rm -rf --one-file-system "$root"
  fi

  debootstrap --variant=minbase --include=ca-certificates sid "$work" "$mirror" >"$cache_dir/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache_dir/debootstrap.log" >&2; die "debootstrap failed (log: $cache_dir/debootstrap.log)"; }

  # Packages must not start services in the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d"
  chmod 0755 "$work/usr/sbin/policy-rc.d"
  mkdir -p "$work/velto"
  # The configured mirror may serve a frozen snapshot whose Release files are past their
  # Valid-Until date; signatures are still checked.
  echo 'Acquire::Check-Valid-Until "false";' >"$work/etc/apt/apt.conf.d/99velto-snapshot"

  # apt needs /proc and /dev; mount them in a private namespace so nothing leaks if this is interrupted.
  unshare --mount --propagation private --fork -- bash -euo pipefail -c '
    work="$1"
    mount -t proc proc "$work/proc"
    for n in null zero random urandom; do touch "$work/dev/$n"; mount --bind "/dev/$n" "$work/dev/$n"; done
    cp /etc/resolv.conf "$work/etc/resolv.conf" 2>/dev/null || true
    export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
    echo "matrix-synapse matrix-synapse/server-name string localhost" | chroot "$work" debconf-set-selections
    echo "matrix-synapse matrix-synapse/report-stats boolean false" | chroot "$work" debconf-set-selections
    chroot "$work" apt-get update -qq
    chroot "$work" apt-get install -y -qq --no-install-recommends matrix-synapse
    chroot "$work" apt-get clean
  ' prepare "$work" >>"$cache_dir/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache_dir/debootstrap.log" >&2; die "installing matrix-synapse failed (log: $cache_dir/debootstrap.log)"; }

  local version
  version="$(chroot "$work" dpkg-query -W -f '${Version}' matrix-synapse)"
  mv "$work" "$root"
  # Written last: a chroot without it is incomplete and gets rebuilt.
  printf 'recipe=%s\nsynapse=%s\n' "$recipe" "$version" >"$stamp"
  log "chroot ready: $root (matrix-synapse $version, built in $(( $(date +%s) - started ))s)"
}

# A free TCP port on the loopback interface (the chroot's python; the host may have none).
free_port() {
  chroot "$root" python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

write_config() {
  local wd="$1" port="$2" oauth_port="${3:-}"
  local registration=true
  [ -n "$oauth_port" ] && registration=false
  # Paths are as Synapse sees them: the workdir is mounted at /velto inside the chroot.
  cat >"$wd/homeserver.yaml" <<EOF
server_name: localhost
public_baseurl: http://127.0.0.1:$port/
report_stats: false
listeners:
  - port: $port
    bind_addresses: ['127.0.0.1']
    type: http
    tls: false
    x_forwarded: false
    resources:
      - names: [client]
        compress: false
database:
  name: sqlite3
  args:
    database: /velto/data/homeserver.db
log_config: /velto/log.yaml
media_store_path: /velto/data/media_store
max_upload_size: 50M
signing_key_path: /velto/data/signing.key
registration_shared_secret_path: /velto/data/registration_shared_secret
macaroon_secret_key: "$(random_secret)"
form_secret: "$(random_secret)"
enable_registration: $registration
enable_registration_without_verification: true
trusted_key_servers: []
suppress_key_server_warning: true
federation_domain_whitelist: []
allow_public_rooms_over_federation: false
room_list_publication_rules: [{action: allow}]
url_preview_enabled: true
# Previews may fetch pages from the loopback address only (the link preview test serves one there).
url_preview_ip_range_blacklist: ['0.0.0.0/0', '::/0']
url_preview_ip_range_whitelist: ['127.0.0.1']
enable_metrics: false
rc_message: {per_second: 10000, burst_count: 100000}
rc_registration: {per_second: 10000, burst_count: 100000}
rc_registration_token_validity: {per_second: 10000, burst_count: 100000}
rc_login:
  address: {per_second: 10000, burst_count: 100000}
  account: {per_second: 10000, burst_count: 100000}
  failed_attempts: {per_second: 10000, burst_count: 100000}
rc_joins:
  local: {per_second: 10000, burst_count: 100000}
  remote: {per_second: 10000, burst_count: 100000}
rc_joins_per_room: {per_second: 10000, burst_count: 100000}
rc_invites:
  per_room: {per_second: 10000, burst_count: 100000}
  per_user: {per_second: 10000, burst_count: 100000}
  per_issuer: {per_second: 10000, burst_count: 100000}
rc_3pid_validation: {per_second: 10000, burst_count: 100000}
rc_admin_redaction: {per_second: 10000, burst_count: 100000}
rc_key_requests: {per_second: 10000, burst_count: 100000}
rc_presence:
  per_user: {per_second: 10000, burst_count: 100000}
rc_delayed_event_mgmt: {per_second: 10000, burst_count: 100000}
rc_reports: {per_second: 10000, burst_count: 100000}
rc_room_creation: {per_second: 10000, burst_count: 100000}
rc_media_create: {per_second: 10000, burst_count: 100000}
rc_federation:
  window_size: 1000
  sleep_limit: 10000
  sleep_delay: 0
  reject_limit: 10000
  concurrent: 1000
EOF
  if [ -n "$oauth_port" ]; then
    # Sign-in is delegated: the authorization server issues the tokens, the homeserver asks it
    # about each one, and the two share a secret for the /_synapse/mas/ endpoints.
    cat >>"$wd/homeserver.yaml" <<EOF
password_config:
  enabled: false
matrix_authentication_service:
  enabled: true
  endpoint: http://127.0.0.1:$oauth_port/
  secret_path: /velto/data/mas_secret
EOF
  fi
  cat >"$wd/log.yaml" <<'EOF'
version: 1
formatters:
  precise:
    format: '%(asctime)s - %(name)s - %(lineno)d - %(levelname)s - %(request)s - %(message)s'
handlers:
  file:
    class: logging.FileHandler
    formatter: precise
    filename: /velto/homeserver.log
    encoding: utf8
loggers:
  synapse.storage.SQL:
    level: WARNING
root:
  level: INFO
  handlers: [file]
disable_existing_loggers: false
EOF
}

random_secret() { head -c 32 /dev/urandom | base64 | tr -d '/+=\n'; }

# The pid recorded by `start`, if that process is still the Synapse we started.
running_pid() {
  local wd="$1" pid
  [ -f "$wd/synapse.pid" ] || return 1
  pid="$(cat "$wd/synapse.pid")"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'synapse.app.homeserver' || return 1
  echo "$pid"
}

# The test authorization server for a delegating homeserver: started before the homeserver (which
# reads its metadata), told the homeserver's address once that answers.
start_oauth_server() {
  local wd="$1" i
  command -v node >/dev/null || die "--oauth needs node"
  (umask 077; random_secret >"$wd/data/mas_secret")
  rm -f "$wd/oauth-port"
  setsid node "$(dirname "${BASH_SOURCE[0]}")/../oauth/server.mjs" --secret-file "$wd/data/mas_secret" \
    --port-file "$wd/oauth-port" </dev/null >>"$wd/oauth.log" 2>&1 &
  echo $! >"$wd/oauth.pid"
  for i in $(seq 1 100); do
    [ -s "$wd/oauth-port" ] && return 0
    kill -0 "$(cat "$wd/oauth.pid")" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$wd/oauth.log" >&2
  die "the test authorization server did not start (log: $wd/oauth.log)"
}

stop_oauth_server() {
  local wd="$1" pid
  [ -f "$wd/oauth.pid" ] || return 0
  pid="$(cat "$wd/oauth.pid")"
  if [[ "$pid" =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'oauth/server.mjs'; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  rm -f "$wd/oauth.pid"
}

cmd_start() {
  need_root start
  local oauth=""
  if [ $# -eq 2 ] && [ "$2" = "--oauth" ]; then oauth=1; set -- "$1"; fi
  [ $# -eq 1 ] || usage
  chroot_ready || cmd_prepare
  local wd
  mkdir -p "$1"
  wd="$(realpath "$1")"
  if running_pid "$wd" >/dev/null; then die "a server is already running for $wd (stop it first)"; fi

  # Synapse runs as the package's unprivileged user; only its data folder and log are writable to it.
  local uid gid
  uid="$(chroot "$root" id -u matrix-synapse)"
  gid="$(chroot "$root" id -g matrix-synapse)"
  mkdir -p "$wd/data/media_store"
  # The shared secret for admin registration comes from a fresh file, owner-only.
  if [ ! -s "$wd/data/registration_shared_secret" ]; then
    (umask 077; random_secret >"$wd/data/registration_shared_secret")
  fi
  touch "$wd/homeserver.log"
  local oauth_port=""
  if [ -n "$oauth" ]; then
    start_oauth_server "$wd"
    oauth_port="$(cat "$wd/oauth-port")"
  fi
  chown -R "$uid:$gid" "$wd/data" "$wd/homeserver.log"
  chmod 0700 "$wd/data"

  local timeout="${VELTO_SYNAPSE_TIMEOUT:-90}" attempt port deadline pid
  for attempt in 1 2 3; do
    port="$(free_port)"
    write_config "$wd" "$port" "$oauth_port"
    # The config holds the macaroon and form secrets: readable by the server's group only.
    chown "0:$gid" "$wd/homeserver.yaml" "$wd/log.yaml"
    chmod 0640 "$wd/homeserver.yaml" "$wd/log.yaml"
    rm -f "$wd/synapse.pid"
    echo "--- start $(date -u +%FT%TZ) port $port" >>"$wd/homeserver.log"
    # setsid: the server outlives this script and is not hit by the caller's terminal signals.
    setsid unshare --mount --propagation private --fork -- bash -euo pipefail -c '
      root="$1" wd="$2" uid="$3" gid="$4"
      mount -t proc proc "$root/proc"
      for n in null zero random urandom; do touch "$root/dev/$n"; mount --bind "/dev/$n" "$root/dev/$n"; done
      mount --bind "$wd" "$root/velto"
      echo $$ >"$wd/synapse.pid"
      cd "$root"
      exec chroot --userspec="$uid:$gid" "$root" /usr/bin/env -i HOME=/var/lib/matrix-synapse LANG=C.UTF-8 \
        PATH=/usr/bin:/bin /usr/bin/python3 -m synapse.app.homeserver --config-path /velto/homeserver.yaml
    ' synapse "$root" "$wd" "$uid" "$gid" </dev/null >>"$wd/homeserver.log" 2>&1 &

    deadline=$(( $(date +%s) + timeout ))
    while :; do
      if curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/_matrix/client/versions" 2>/dev/null; then
        pid="$(running_pid "$wd" || true)"
        [ -n "$pid" ] || die "Synapse answered on port $port but its process is gone"
        echo "$port" >"$wd/port"
        echo "synapse: matrix-synapse $(sed -n 's/^synapse=//p' "$stamp") (Debian unstable), pid $pid, workdir $wd"
        if [ -n "$oauth_port" ]; then
          curl -fsS -o /dev/null --max-time 5 -H 'Content-Type: application/json' \
            --data "{\"homeserver\":\"http://127.0.0.1:$port/\"}" "http://127.0.0.1:$oauth_port/_test/config" ||
            die "the test authorization server did not take the homeserver's address"
          echo "VELTO_TEST_OAUTH_SERVER=http://127.0.0.1:$oauth_port"
        fi
        echo "VELTO_TEST_HOMESERVER=http://127.0.0.1:$port"
        return 0
      fi
      # Gone before it answered: a port taken in between is retried, anything else is reported.
      if ! kill -0 $! 2>/dev/null; then
        if grep -q 'Address already in use' "$wd/homeserver.log" && [ "$attempt" -lt 3 ]; then
          log "port $port was taken, retrying"
          continue 2
        fi
        tail -n 40 "$wd/homeserver.log" >&2
        die "Synapse exited before answering (log: $wd/homeserver.log)"
      fi
      if [ "$(date +%s)" -ge "$deadline" ]; then
        tail -n 40 "$wd/homeserver.log" >&2
        cmd_stop "$wd"
        die "Synapse did not answer /_matrix/client/versions within ${timeout}s (log: $wd/homeserver.log)"
      fi
      sleep 0.2
    done
  done
  die "could not find a free port"
}

cmd_stop() {
  [ $# -eq 1 ] || usage
  [ -d "$1" ] || return 0
  local wd pid i
  wd="$(realpath "$1")"
  if pid="$(running_pid "$wd")"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      log "Synapse (pid $pid) ignored SIGTERM for 10s, killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$wd/synapse.pid"
  stop_oauth_server "$wd"
  # The server's mounts live in its own namespace and vanish with it; this only matters if
  # something mounted the workdir into the chroot from outside.
  if [ "$(id -u)" -eq 0 ] && [ -d "$root/velto" ]; then
    awk -v d="$(realpath "$root/velto")" '$2 == d { print $2 }' /proc/self/mounts | while read -r m; do
      umount -l "$m" 2>/dev/null || true
    done
  fi
  return 0
}

cmd_register() {
  [ $# -eq 3 ] || usage
  command -v jq >/dev/null || die "register needs jq"
  local base="${1%/}" body out status
  body="$(jq -cn --arg u "$2" --arg p "$3" '{username: $u, password: $p, auth: {type: "m.login.dummy"}}')"
  out="$(curl -sS --max-time 30 -w '\n%{http_code}' -H 'Content-Type: application/json' \
    --data-binary @- "$base/_matrix/client/v3/register" <<<"$body")" || die "cannot reach $base"
  status="${out##*$'\n'}"
  echo "${out%$'\n'*}"
  [ "$status" = 200 ] || die "registration of $2 failed with HTTP $status"
}

case "${1:-}" in
  prepare) shift; [ $# -eq 0 ] || usage; cmd_prepare ;;
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  register) shift; cmd_register "$@" ;;
  *) usage ;;
esac
