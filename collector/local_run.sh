# Shared steps of scripts/run and scripts/demo: build netcheck and the
# collector, make a throwaway CA, server certificate and admin password
# under the build folder, serve the collector on loopback over HTTPS with an
# SQLite file there, run netcheck against it (trusting only that CA), tell
# where the record went, and stop the collector (or, when asked, keep it
# serving until Ctrl-C). Sourced by /bin/sh with the working directory at
# the top of the tree.
#
# Settings (environment): NETCHECK_BUILD (default build), NETCHECK_RUN_PORT
# (default 8443), NETCHECK_JOBS (the build's parallel jobs, default all
# cores), NETCHECK_LOCAL_DIR (the CA, the password and the store; default
# $NETCHECK_BUILD/local).

build=${NETCHECK_BUILD:-build}
port=${NETCHECK_RUN_PORT:-8443}
jobs=${NETCHECK_JOBS:-$(nproc)}
local_dir=${NETCHECK_LOCAL_DIR:-$build/local}
netcheck_build="$local_dir/netcheck-build"
server_host=localhost
server_url="https://$server_host:$port"
store="$local_dir/records.db"

# Commands run when the script ends, newest first.
cleanup=""
at_exit() {
  cleanup="$1; $cleanup"
  # shellcheck disable=SC2064
  trap "$cleanup" EXIT
}

# Packages, the collector, and a netcheck that reports to it; then the CA,
# the certificate and the password. Root is only needed when packages are
# missing.
local_prepare() {
  local_build
  local_secrets
}

local_build() {
  if ! missing=$(scripts/setup --check); then
    if [ "$(id -u)" != 0 ]; then
      echo "$0 needs root to install the missing Debian packages ($missing): run scripts/setup as root, then $0 again" >&2
      exit 1
    fi
    scripts/setup
  fi
  cmake -S . -B "$build"
  cmake --build "$build" -j "$jobs" --target netcheck-collector
  cmake -S . -B "$netcheck_build" -DAGENT_SERVER_URL="$server_url"
  cmake --build "$netcheck_build" -j "$jobs" --target netcheck
}

# The throwaway CA, a certificate for server_host and 127.0.0.1 that it
# signed, and the admin password, made once under local_dir.
local_secrets() {
  mkdir -p "$local_dir/no-certs"
  chmod 700 "$local_dir"
  if [ ! -s "$local_dir/server.pem" ]; then
    (
      cd "$local_dir"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj /CN=netcheck-local-ca -keyout ca.key -out ca.pem -days 365 2>/dev/null
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=$server_host" -keyout server.key -out server.csr 2>/dev/null
      printf 'subjectAltName=DNS:%s,IP:127.0.0.1\n' "$server_host" >server.ext
      openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
        -extfile server.ext -out server.pem -days 365 2>/dev/null
      chmod 600 ca.key server.key
    )
  fi
  if [ ! -s "$local_dir/admin-password" ]; then
    (umask 077 && openssl rand -hex 12 >"$local_dir/admin-password")
  fi
}

collector_args() {
  echo "--listen 127.0.0.1:$port --db sqlite:$store" \
       "--tls-cert $local_dir/server.pem --tls-key $local_dir/server.key" \
       "--admin-password-file $local_dir/admin-password"
}

# netcheck, trusting only the local CA; the school's name comes from the
# standard input.
run_netcheck() {
  env SSL_CERT_FILE="$local_dir/ca.pem" SSL_CERT_DIR="$local_dir/no-certs" \
      CURL_CA_BUNDLE="$local_dir/ca.pem" "$netcheck_build/netcheck" || true
}

# The runs of netcheck that local_run makes: one, asking the user for the
# school's name. A script may define its own after sourcing this file.
local_netcheck() { run_netcheck; }

# Starts the collector in the background, its log in the file LOG, and
# waits until it listens; its process id is in $collector, and it stops
# when the script ends.
collector_start() {
  # Ctrl-C or a kill ends the script through its EXIT trap, which stops the
  # collector and waits for it.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  # The old log goes first: its "listening" line must not be taken for the
  # new collector's.
  rm -f "$1"
  # shellcheck disable=SC2046
  "$build/netcheck-collector" $(collector_args) 2>"$1" &
  collector=$!
  at_exit 'kill "$collector" 2>/dev/null || true; wait "$collector" 2>/dev/null || true'
  tries=0
  until grep -qs 'listening on' "$1"; do
    if ! kill -0 "$collector" 2>/dev/null || [ "$tries" -ge 100 ]; then
      cat "$1" >&2
      echo "the collector did not start" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}

# Starts the collector, runs netcheck against it, reports and stops it.
# With --serve, while the standard input is a terminal, the collector keeps
# serving until Ctrl-C instead; otherwise (as in CI) it stops all the same.
local_run() {
  serve=""
  if [ "${1:-}" = --serve ] && [ -t 0 ]; then serve=1; fi
  collector_start "$local_dir/collector.log"

  local_netcheck

  if [ -z "$serve" ]; then
    kill "$collector"
    wait "$collector" || true
  fi

  echo
  python3 - "$store" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
count, = db.execute("SELECT count(*) FROM records").fetchone()
last = db.execute("SELECT id, received_at, school FROM records ORDER BY id DESC LIMIT 1").fetchone()
print(f"Records stored in {sys.argv[1]} (SQLite): {count}")
if last:
    print(f"  newest: #{last[0]} at {last[1]} UTC, school {last[2]!r}")
PY
  echo "Overview: $server_url/, records: $server_url/records (user admin; the password is in"
  echo "  $local_dir/admin-password;"
  if [ -n "$serve" ]; then
    echo "  the browser must trust $local_dir/ca.pem). The collector serves until Ctrl-C."
    # A signal ends the wait and, through the EXIT trap, the collector.
    wait "$collector" || true
    echo "the collector stopped by itself; its log: $local_dir/collector.log" >&2
    exit 1
  fi
  echo "  the browser must trust $local_dir/ca.pem). The collector has stopped; to open the"
  echo "  page, start it again with:"
  echo "  $build/netcheck-collector $(collector_args)"
}
