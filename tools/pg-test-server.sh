#!/usr/bin/env bash
# A private PostgreSQL server for the tests of the PostgreSQL backend.
#
#   bash tools/pg-test-server.sh start DIR    # prints the connection URI
#   bash tools/pg-test-server.sh restart DIR  # pg_ctl restart -m fast
#   bash tools/pg-test-server.sh stop DIR     # stops it, removes what start made
#   bash tools/pg-test-server.sh uri DIR
#
# `start` makes a cluster in DIR/data with initdb and starts it with pg_ctl.
# The server listens on no network address at all, only on a Unix socket in
# DIR (listen_addresses='', unix_socket_directories=DIR), and lets anyone who
# can reach that socket in without a password (trust): DIR is the only door.
# PostgreSQL refuses to run as root, so as root the server runs as the user
# SEFTA_PG_USER (default: postgres, which Debian's server package makes;
# sefta-pg is made with useradd when neither exists). The binaries come from
# SEFTA_PG_BINDIR, the PATH, or /usr/lib/postgresql/<newest>/bin.
#
# The URI, postgresql://postgres@/postgres?host=DIR&port=PORT, is what the
# tests read from SEFTA_TEST_PG_URI (docs/postgresql.md). Keep DIR short: a
# Unix socket path has at most 107 bytes.
set -euo pipefail

usage() {
  echo "usage: $0 start|restart|stop|uri DIR" >&2
  exit 2
}
die() {
  echo "pg-test-server: $*" >&2
  exit 1
}

[[ $# -eq 2 ]] || usage
action=$1
dir=$2
port=${SEFTA_PG_PORT:-5432}
superuser=postgres

find_bindir() {
  if [[ -n ${SEFTA_PG_BINDIR:-} ]]; then
    echo "$SEFTA_PG_BINDIR"
  elif command -v initdb >/dev/null 2>&1; then
    dirname "$(command -v initdb)"
  else
    local newest
    newest=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [[ -n $newest && -x $newest/initdb ]] ||
      die "initdb not found (install the postgresql package, or set SEFTA_PG_BINDIR)"
    echo "$newest"
  fi
}

# Runs a server program as the user that owns the cluster.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

choose_owner() {
  if [[ $(id -u) -ne 0 ]]; then
    owner=$(id -un)
    return
  fi
  owner=${SEFTA_PG_USER:-postgres}
  if ! id "$owner" >/dev/null 2>&1; then
    owner=sefta-pg
    id "$owner" >/dev/null 2>&1 ||
      useradd --system --no-create-home --shell /usr/sbin/nologin "$owner"
  fi
}

print_uri() {
  echo "postgresql://$superuser@/postgres?host=$dir&port=$port"
}

bindir=$(find_bindir)
choose_owner

case $action in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [[ ! -e $dir/data ]] || die "$dir/data exists already; stop that server first"
    (( ${#dir} + 17 <= 107 )) || die "$dir is too long for a Unix socket path"
    if [[ $(id -u) -eq 0 ]]; then chown "$owner" "$dir"; fi
    as_owner "$bindir/initdb" --pgdata="$dir/data" --username="$superuser" \
      --auth-local=trust --auth-host=reject --encoding=UTF8 --locale=C.UTF-8 \
      --no-instructions >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; die "initdb failed"; }
    # In the cluster's own configuration, so that a restart keeps it.
    cat >>"$dir/data/postgresql.conf" <<EOF

# pg-test-server.sh: a private server for tests, on a Unix socket only.
listen_addresses = ''
unix_socket_directories = '$dir'
port = $port
max_connections = 100
EOF
    as_owner "$bindir/pg_ctl" start --pgdata="$dir/data" --log="$dir/server.log" \
      --wait --timeout=60 >/dev/null ||
      { cat "$dir/server.log" >&2; die "the server did not start"; }
    print_uri
    ;;
  restart)
    as_owner "$bindir/pg_ctl" restart --pgdata="$dir/data" --mode=fast \
      --log="$dir/server.log" --wait --timeout=60 >/dev/null ||
      { cat "$dir/server.log" >&2; die "the server did not restart"; }
    ;;
  stop)
    if [[ -f $dir/data/postmaster.pid ]]; then
      as_owner "$bindir/pg_ctl" stop --pgdata="$dir/data" --mode=fast --wait \
        --timeout=60 >/dev/null || die "the server did not stop"
    fi
    # Only what start made; DIR itself goes when nothing else is left in it.
    rm -rf "$dir/data" "$dir/initdb.log" "$dir/server.log"
    rmdir "$dir" 2>/dev/null || true
    ;;
  uri)
    print_uri
    ;;
  *)
    usage
    ;;
esac
