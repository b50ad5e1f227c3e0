#!/usr/bin/env bash
# A private PostgreSQL server for the tests of the PostgreSQL backend.
#
#   bash tools/pg-test-server.sh start DIR    # prints the connection URI
#   bash tools/pg-test-server.sh restart DIR  # pg_ctl restart -m fast (or start)
#   bash tools/pg-test-server.sh stop DIR     # stops it, removes what start made
#   bash tools/pg-test-server.sh uri DIR
#   bash tools/pg-test-server.sh standby DIR PRIMARY  # a synchronous standby
#   bash tools/pg-test-server.sh kill DIR     # pg_ctl stop -m immediate
#   bash tools/pg-test-server.sh promote DIR  # the standby becomes a primary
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
#
# `standby DIR PRIMARY` makes a streaming standby in DIR of the server that
# `start PRIMARY` made (pg_basebackup over PRIMARY's socket), starts it,
# makes the primary wait for it at every commit (synchronous_standby_names,
# set on the primary only, so that the standby once promoted waits for
# nobody), waits until it is the primary's synchronous standby and prints
# its URI. With `kill` and `promote` that is a failover on one machine
# (docs/postgresql.md, "Failover").
set -euo pipefail

usage() {
  echo "usage: $0 start|restart|stop|uri|kill|promote DIR" >&2
  echo "       $0 standby DIR PRIMARY" >&2
  exit 2
}
die() {
  echo "pg-test-server: $*" >&2
  exit 1
}

[[ $# -eq 2 || ( $# -eq 3 && $1 == standby ) ]] || usage
action=$1
dir=$2
primary=${3:-}
port=${SEFTA_PG_PORT:-5432}
superuser=postgres

find_bindir() {
  if [[ -n ${SEFTA_PG_BINDIR:-} ]]; then
    echo "$SEFTA_PG_BINDIR"
  elif command -v initdb >/dev/null 2>&1; then
    # Through a link to the real folder, which holds pg_basebackup and psql too.
    dirname "$(readlink -f "$(command -v initdb)")"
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

# Makes DIR (absolute from here on) ready for a new cluster in DIR/data.
prepare_dir() {
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [[ ! -e $dir/data ]] || die "$dir/data exists already; stop that server first"
  (( ${#dir} + 17 <= 107 )) || die "$dir is too long for a Unix socket path"
  if [[ $(id -u) -eq 0 ]]; then chown "$owner" "$dir"; fi
}

start_server() {
  as_owner "$bindir/pg_ctl" start --pgdata="$dir/data" --log="$dir/server.log" \
    --wait --timeout=60 >/dev/null ||
    { cat "$dir/server.log" >&2; die "the server did not start"; }
}

# What `sql` ($2) gives on the server whose socket is in $1.
query() {
  "$bindir/psql" --no-psqlrc --quiet --tuples-only --no-align \
    --host="$1" --port="$port" --username="$superuser" --dbname=postgres \
    --command="$2"
}

standby_name=sefta_standby

case $action in
  start)
    prepare_dir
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
    start_server
    print_uri
    ;;
  standby)
    primary=$(cd "$primary" && pwd)
    [[ -f $primary/data/postmaster.pid ]] || die "no server runs in $primary"
    prepare_dir
    as_owner "$bindir/pg_basebackup" --pgdata="$dir/data" --host="$primary" \
      --port="$port" --username="$superuser" --wal-method=stream \
      --checkpoint=fast --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; die "pg_basebackup failed"; }
    # Later lines win: the socket is the standby's own.
    cat >>"$dir/data/postgresql.conf" <<EOF

# pg-test-server.sh: a streaming standby of the server in $primary.
unix_socket_directories = '$dir'
primary_conninfo = 'host=$primary port=$port user=$superuser application_name=$standby_name'
# A primary that comes back after a crash is found again at once.
wal_retrieve_retry_interval = '100ms'
EOF
    as_owner touch "$dir/data/standby.signal"
    start_server
    cat >>"$primary/data/postgresql.conf" <<EOF

# pg-test-server.sh: every commit waits until $dir has it on disk.
synchronous_standby_names = '$standby_name'
EOF
    as_owner "$bindir/pg_ctl" reload --pgdata="$primary/data" >/dev/null ||
      die "the primary did not reload its configuration"
    state=
    for _ in $(seq 600); do
      state=$(query "$primary" "SELECT sync_state FROM pg_stat_replication
        WHERE application_name = '$standby_name'" 2>/dev/null || true)
      [[ $state != sync ]] || break
      sleep 0.1
    done
    [[ $state == sync ]] ||
      { cat "$dir/server.log" >&2; die "the standby did not become synchronous"; }
    print_uri
    ;;
  kill)
    as_owner "$bindir/pg_ctl" stop --pgdata="$dir/data" --mode=immediate \
      --wait --timeout=60 >/dev/null || die "the server did not stop"
    ;;
  promote)
    as_owner "$bindir/pg_ctl" promote --pgdata="$dir/data" --wait \
      --timeout=60 >/dev/null ||
      { cat "$dir/server.log" >&2; die "the standby was not promoted"; }
    ;;
  restart)
    if [[ ! -f $dir/data/postmaster.pid ]]; then
      start_server  # after `kill`
    else
      as_owner "$bindir/pg_ctl" restart --pgdata="$dir/data" --mode=fast \
        --log="$dir/server.log" --wait --timeout=60 >/dev/null ||
        { cat "$dir/server.log" >&2; die "the server did not restart"; }
    fi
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
