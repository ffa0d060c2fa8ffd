#!/usr/bin/env bash
# A throwaway PostgreSQL cluster on a free loopback port, for the server tests and the ingest
# benchmark.
#   pg_cluster.sh start STATE_DIR [SERVER-OPTIONS]
#                                   writes STATE_DIR/url (a postgresql:// URI, mode 600);
#                                   SERVER-OPTIONS are more "-c name=value" settings
#   pg_cluster.sh stop STATE_DIR    stops the cluster and removes its files
# Without PostgreSQL's server programs (or without a way to run them), "start" writes the reason to
# STATE_DIR/skip and succeeds,
# so the PostgreSQL cases can skip with that message. initdb refuses to run as root: as root the
# cluster runs as the system user quillmark-pg, created when missing.
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state folder}
extra_options=${3:-}
pg_user=quillmark-pg

run_pg() {
  if [ "$(id -u)" = 0 ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case $cmd in
start)
  mkdir -p "$state"
  rm -f "$state/url" "$state/skip" "$state/dir"
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
    echo "PostgreSQL server programs are not installed (Debian package postgresql)" >"$state/skip"
    exit 0
  fi
  if [ "$(id -u)" = 0 ] && ! id "$pg_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$pg_user"
  fi
  # Some build roots (a chroot unpacked with a closed top folder) keep other users from reaching
  # the programs at all; that is the machine's limit, not a fault of the server.
  if ! run_pg test -x "$pgbin/initdb" 2>/dev/null; then
    echo "the user $pg_user cannot reach $pgbin/initdb on this machine (a folder on the way is closed to it)" >"$state/skip"
    exit 0
  fi
  dir=$(mktemp -d /tmp/quillmark-pg.XXXXXX)
  echo "$dir" >"$state/dir"
  [ "$(id -u)" = 0 ] && chown "$pg_user" "$dir"
  chmod 700 "$dir"
  password=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; echo "$password" >"$dir/pwfile")
  [ "$(id -u)" = 0 ] && chown "$pg_user" "$dir/pwfile"
  run_pg "$pgbin/initdb" -D "$dir/data" -U quillmark --auth=scram-sha-256 --pwfile="$dir/pwfile" \
    -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$dir/pwfile"
  # A free port can be taken between the probe and the start; try a few.
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if run_pg "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c max_connections=200 $extra_options" start \
        >/dev/null 2>&1; then
      (umask 077; echo "postgresql://quillmark:$password@127.0.0.1:$port/postgres" >"$state/url")
      exit 0
    fi
  done
  tail -n 20 "$dir/server.log" >&2 || true
  exit 1
  ;;
stop)
  [ -f "$state/dir" ] || exit 0
  dir=$(cat "$state/dir")
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$pgbin" ] && [ -d "$dir/data" ]; then
    run_pg "$pgbin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  fi
  case $dir in /tmp/quillmark-pg.*) rm -rf "$dir" ;; esac
  rm -f "$state/dir" "$state/url"
  ;;
*)
  echo "usage: pg_cluster.sh start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
