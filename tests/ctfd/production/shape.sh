#!/bin/bash
# CTFd 3.8.7 with the plugin in the production shape, as
# ../shared/ctfd/production.sh starts it:
#
#   one MariaDB (its own datadir, TCP 127.0.0.1), one Redis (no persistence),
#   one upload folder, one SECRET_KEY, and two CTFd servers A and B, each a
#   gunicorn of 4 gevent workers with its own working folder (its own copy
#   of CTFd, the plugin folder copied into its CTFd/plugins/).  Both name the
#   same secret, database, key and plugin data folder in their config.ini.
#
# Usage: shape.sh start|stop|stop-servers|start-servers RUN
#   start needs CTFD_T (the CTFd that tests/ctfd/assemble.sh made), PLUGIN
#   (BUILD/ctfd/unwound_verdict) and MODE (teams or users); CALLS=1 counts
#   the plugin's runs of variants.  start-servers with DATA_READ_ONLY=1
#   starts them on a read-only data folder (a tmpfs of their own).
# Every port is a free one on 127.0.0.1; all state is in RUN (the
# database's, where it cannot be there, in a folder of /tmp that RUN names);
# RUN/shape.env tells the driver where everything is.  Each service is stopped by the PID
# it wrote, after checking /proc/PID/cmdline is still that program.
set -euo pipefail
cmd=${1:?usage: shape.sh start|stop|stop-servers|start-servers RUN}
RUN=${2:?usage: shape.sh start|stop|stop-servers|start-servers RUN}
WORKERS=${WORKERS:-4}
PY=/usr/bin/python3   # Debian's python (Flask 2.2), never a python3 earlier on PATH

say() { echo "== $*"; }
die() { echo "shape.sh: $*" >&2; exit 1; }

stop_one() {  # NAME WORD-IN-CMDLINE
  local f=$RUN/pids/$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$2"; then
    kill "$pid"
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -0 "$pid" 2>/dev/null && { echo "$1 (pid $pid) ignored SIGTERM: SIGKILL"; kill -9 "$pid"; }
    echo "stopped $1 (pid $pid)"
  fi
  rm -f "$f"
}
stop_servers() { stop_one ctfd-a gunicorn; stop_one ctfd-b gunicorn; }
stop_all() { stop_servers; stop_one redis redis-server; stop_one mariadb mariadbd; remove_db_outside; }

# The database's folder, when it could not be in RUN, is one of /tmp that
# RUN/db_outside names: its error log is kept in RUN, and it goes.
remove_db_outside() {
  local f=$RUN/db_outside db
  [ -f "$f" ] || return 0
  db=$(cat "$f")
  case $db in
    /tmp/ctfd-production-db.*)
      cp "$db/error.log" "$RUN/mysql-error.log" 2>/dev/null || true
      rm -rf "$db" ;;
  esac
  rm -f "$f"
}

ctfd_env() {  # HOST COMMAND...: COMMAND in HOST's own CTFd folder with the shared config
  local h=$1; shift
  # shellcheck disable=SC2046
  (cd "$RUN/$h/ctfd" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$RUN/$h" LANG=C.UTF-8 \
     PYTHONPATH="$CTFD_T/pylib:$RUN/$h/ctfd" $(cat "$RUN/ctfd.env") LOG_FOLDER="$RUN/$h/logs" "$@")
}

start_host() {  # HOST PORT
  local h=$1 port=$2 ns=()
  rm -f "$RUN/$h/gunicorn.pid"
  # DATA_READ_ONLY=1: the server sees the data folder as a read-only tmpfs
  # of its own mount namespace, never the real one.
  [ "${DATA_READ_ONLY:-}" = 1 ] && ns=(unshare -m sh -c 'mount -t tmpfs -o size=4m,mode=0700 tmpfs "$0" &&
    mkdir -m 700 "$0/files" "$0/locks" "$0/tmp" "$0/prepared" && mount -o remount,ro "$0" && exec "$@"' "$DATA")
  ctfd_env "$h" setsid "${ns[@]}" "$PY" -m gunicorn 'CTFd:create_app()' \
    --bind "127.0.0.1:$port" --workers "$WORKERS" --worker-class gevent --worker-tmp-dir /dev/shm \
    --access-logfile "$RUN/$h/logs/access.log" --error-logfile "$RUN/$h/logs/error.log" \
    --pid "$RUN/$h/gunicorn.pid" >> "$RUN/$h/logs/stdout.log" 2>&1 < /dev/null &
  # $! is the subshell's; gunicorn writes its master's own PID.
  for _ in $(seq 150); do [ -s "$RUN/$h/gunicorn.pid" ] && break; sleep 0.2; done
  [ -s "$RUN/$h/gunicorn.pid" ] || { tail "$RUN/$h/logs/error.log"; die "gunicorn $h wrote no pid file"; }
  cp "$RUN/$h/gunicorn.pid" "$RUN/pids/ctfd-$h"
}

wait_for() {  # WHAT TRIES COMMAND...
  local what=$1 n=$2; shift 2
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  die "$what did not come up"
}
answers() { local c; c=$(curl -s -o /dev/null -w '%{http_code}' "$1/") && [ "$c" != 000 ]; }

start_servers() {
  # shellcheck disable=SC1091
  . "$RUN/shape.env"
  start_host a "$PORT_A"
  start_host b "$PORT_B"
  wait_for "CTFd A" 300 answers "$URL_A"
  wait_for "CTFd B" 300 answers "$URL_B"
  # Every worker has loaded the plugin once the master has its 4 children.
  for h in a b; do
    local master; master=$(cat "$RUN/pids/ctfd-$h")
    for _ in $(seq 150); do [ "$(pgrep -P "$master" | wc -l)" -ge "$WORKERS" ] && break; sleep 0.2; done
  done
}

case "$cmd" in
  stop) stop_all; exit 0 ;;
  stop-servers) stop_servers; exit 0 ;;
  start-servers) CTFD_T=$(sed -n 's/^CTFD_T=//p' "$RUN/shape.env"); start_servers; exit 0 ;;
  start) ;;
  *) die "usage: shape.sh start|stop|stop-servers|start-servers RUN" ;;
esac

: "${CTFD_T:?CTFD_T names the assembled CTFd}" "${PLUGIN:?PLUGIN names the built plugin folder}"
: "${MODE:?MODE is teams or users}"
for f in ctfd/CTFd ctfd/ping.py pylib; do [ -e "$CTFD_T/$f" ] || die "missing $CTFD_T/$f"; done
[ -x "$PLUGIN/variants" ] || die "missing $PLUGIN/variants"
for p in mariadbd mariadb-install-db mariadb mariadb-admin redis-server redis-cli curl; do
  command -v $p >/dev/null || die "$p not found (.ci/install-deps installs it)"
done
$PY -c 'import gunicorn, gevent, pymysql' 2>/dev/null || die "gunicorn, gevent or pymysql missing (.ci/install-deps)"

stop_all 2>/dev/null || true
rm -rf "$RUN"
mkdir -p "$RUN"/{pids,redis,uploads,a/logs,b/logs}
trap 'rc=$?; [ $rc = 0 ] || { echo "start failed (exit $rc): stopping what was started; logs in $RUN"; stop_all; }' EXIT

# Free ports on loopback, all picked at once so that they differ.
read -r DB_PORT REDIS_PORT PORT_A PORT_B < <($PY -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

# Secrets made fresh each run, kept in RUN (mode 600).
DB_PASS=$($PY -c 'import secrets; print(secrets.token_hex(16))')
SECRET_KEY=$($PY -c 'import secrets; print(secrets.token_hex(32))')
ADMIN_PASS=$($PY -c 'import secrets; print(secrets.token_urlsafe(12))')
(umask 077; printf '%s' "$ADMIN_PASS" > "$RUN/admin_password")

# The database's folder: its data, socket, logs and temporary files.
# mariadbd drops from root to the mysql user, who must reach it; as another
# user it runs as that user.  Where mysql cannot reach RUN (a folder above
# it closed to others), or the socket's path would be longer than a socket
# takes (107 bytes), the folder is one of /tmp of its own.
DB=$RUN/mysql
mkdir -p "$DB"/{data,run,tmp}
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R mysql:mysql "$DB"
  chmod 755 "$RUN"
  as_user=(--user=mysql)
  root_auth=(--auth-root-authentication-method=socket)
  mysql_reaches() { runuser -u mysql -- test -w "$1/data" -a -w "$1/run" -a -w "$1/tmp"; }
else
  root_auth=(--auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)")
  mysql_reaches() { true; }
fi
# The database's administrator, over the socket: the user running this.
DB_ADMIN=$(id -un)
sock_path_fits() { local sock=$1/run/mysqld.sock; [ ${#sock} -le 107 ]; }
if ! mysql_reaches "$DB" || ! sock_path_fits "$DB"; then
  rm -rf "$DB"
  DB=$(mktemp -d /tmp/ctfd-production-db.XXXXXX)
  echo "$DB" > "$RUN/db_outside"
  mkdir -p "$DB"/{data,run,tmp}
  [ ${#as_user[@]} -eq 0 ] || chown -R mysql:mysql "$DB"
  mysql_reaches "$DB" || die "the mysql user cannot reach $DB"
fi
SOCK=$DB/run/mysqld.sock
say "MariaDB: datadir $DB/data, 127.0.0.1:$DB_PORT"
# --no-defaults everywhere: nothing from /etc/mysql, so the system's own
# datadir and socket are never touched.  A temporary folder of its own:
# mariadbd removes every #sql file it finds in its tmpdir when it starts,
# so another MariaDB starting with /tmp (another run of this test) would
# remove the tables mariadb-install-db is making.
mariadb-install-db --no-defaults "${as_user[@]}" --datadir="$DB/data" --tmpdir="$DB/tmp" "${root_auth[@]}" \
  --skip-test-db > "$RUN/mysql-install.log" 2>&1 || { tail "$RUN/mysql-install.log"; die "mariadb-install-db"; }
setsid mariadbd --no-defaults "${as_user[@]}" --datadir="$DB/data" --tmpdir="$DB/tmp" \
  --socket="$SOCK" --pid-file="$DB/run/mysqld.pid" --log-error="$DB/error.log" \
  --bind-address=127.0.0.1 --port="$DB_PORT" --skip-name-resolve \
  --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
  --wait_timeout=28800 --max-connections=500 --log-warnings=0 \
  > "$RUN/mysql-stdout.log" 2>&1 < /dev/null &
echo $! > "$RUN/pids/mariadb"
wait_for MariaDB 300 mariadb-admin --no-defaults -S "$SOCK" -u "$DB_ADMIN" ping
mariadb --no-defaults -S "$SOCK" -u "$DB_ADMIN" <<SQL
CREATE DATABASE ctfd CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'ctfd'@'127.0.0.1' IDENTIFIED BY '$DB_PASS';
GRANT ALL PRIVILEGES ON ctfd.* TO 'ctfd'@'127.0.0.1';
SQL

say "Redis: 127.0.0.1:$REDIS_PORT, no RDB, no AOF"
setsid redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --protected-mode yes \
  --save '' --appendonly no --dir "$RUN/redis" --logfile "$RUN/redis/redis.log" --daemonize no \
  > /dev/null 2>&1 < /dev/null &
echo $! > "$RUN/pids/redis"
wait_for Redis 100 redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping

# The plugin runs its own variants.  With CALLS=1 a wrapper in front of it
# records each run's verb and identity (argv holds no key and no answer)
# in RUN/variants/calls, so that a test can count the files made; and the
# first run of the verb named in RUN/variants/hold, once its variants has
# finished, writes "WORKER WRAPPER" (the pids) to RUN/variants/held and
# waits with its output still open, its worker in the middle of the
# request, for the test to kill them.
DATA=$RUN/uv-data
KEY=$RUN/keys/event.key
VARIANTS=
"$PLUGIN/variants" team --help >/dev/null 2>&1 && "$PLUGIN/variants" trace --help 2>&1 | grep -q -- --json \
  || die "$PLUGIN/variants lacks the team verb or trace's --json"
if [ "${CALLS:-}" = 1 ]; then
  mkdir -p "$RUN/variants"
  cat > "$RUN/variants/variants" <<WRAP
#!/bin/bash
identity=- out= prev=
for a in "\$@"; do
  [ "\$prev" = --identity ] && identity=\$a
  [ "\$prev" = --out ] && out=out
  prev=\$a
done
echo "\$1 \$identity \$out" >> '$RUN/variants/calls'
hold='$RUN/variants/hold'
if [ -f "\$hold" ] && [ "\$(cat "\$hold" 2>/dev/null)" = "\$1" ] && mv "\$hold" "\$hold.\$\$" 2>/dev/null; then
  '$PLUGIN/variants' "\$@"
  echo "\$PPID \$\$" > '$RUN/variants/held.new' && mv '$RUN/variants/held.new' '$RUN/variants/held'
  while :; do sleep 0.2; done
fi
exec '$PLUGIN/variants' "\$@"
WRAP
  chmod 755 "$RUN/variants/variants"
  VARIANTS=$RUN/variants/variants
fi
mkdir -p "$RUN/keys" && chmod 700 "$RUN/keys"
"$PLUGIN/variants" new-key "$KEY" > /dev/null

# Each host its own copy of CTFd, and the plugin folder as the build made it.
for h in a b; do
  # (not its .data: the filesystem cache of whatever else runs that CTFd)
  mkdir "$RUN/$h/ctfd"
  find "$CTFD_T/ctfd" -mindepth 1 -maxdepth 1 ! -name .data -exec cp -a {} "$RUN/$h/ctfd/" \;
  rm -rf "$RUN/$h/ctfd/CTFd/plugins/unwound_verdict"
  cp -a "$PLUGIN" "$RUN/$h/ctfd/CTFd/plugins/unwound_verdict"
  # The secret and the database's password go in the config file, never in
  # an argv or an environment; the plugin's settings in its [extra].
  ini=$RUN/$h/ctfd/CTFd/config.ini
  chmod 600 "$ini"
  while IFS= read -r line; do   # builtins only: no secret in an argv
    case $line in
      "SECRET_KEY =") line="SECRET_KEY = $SECRET_KEY" ;;
      "DATABASE_URL =") line="DATABASE_URL = mysql+pymysql://ctfd:$DB_PASS@127.0.0.1:$DB_PORT/ctfd" ;;
    esac
    printf '%s\n' "$line"
  done < "$ini" > "$ini.new"
  chmod 600 "$ini.new" && mv "$ini.new" "$ini"
  [ "$(grep -c -e "^SECRET_KEY = ." -e "^DATABASE_URL = ." "$ini")" = 2 ] || die "$ini has no empty SECRET_KEY and DATABASE_URL"
  {
    echo "UNWOUND_VERDICT_KEY = $KEY"
    echo "UNWOUND_VERDICT_DATA = $DATA"
    [ -z "$VARIANTS" ] || echo "UNWOUND_VERDICT_VARIANTS = $VARIANTS"
  } >> "$ini"
done
# The rest of the configuration both hosts share (CTFd/config.py reads these).
cat > "$RUN/ctfd.env" <<ENV
PYTHONDONTWRITEBYTECODE=1
REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0
UPLOAD_FOLDER=$RUN/uploads
UPDATE_CHECK=false
REVERSE_PROXY=false
ENV

cat > "$RUN/shape.env" <<ENV
RUN=$RUN
CTFD_T=$CTFD_T
MODE=$MODE
SOCK=$SOCK
DB_ADMIN=$DB_ADMIN
DB_PORT=$DB_PORT
REDIS_PORT=$REDIS_PORT
PORT_A=$PORT_A
PORT_B=$PORT_B
URL_A=http://127.0.0.1:$PORT_A
URL_B=http://127.0.0.1:$PORT_B
DATA=$DATA
KEY=$KEY
UPLOADS=$RUN/uploads
ENV

say "database schema, once, before any worker starts"
# 2x4 workers on an empty database would all run Alembic at once and race
# on CREATE TABLE: one create_app() makes CTFd's schema and the plugin's.
ctfd_env a timeout 60 $PY "$RUN/a/ctfd/ping.py" > "$RUN/a/logs/ping.log" 2>&1 || { cat "$RUN/a/logs/ping.log"; die "ping.py"; }
ctfd_env a timeout 120 $PY -c 'from CTFd import create_app; create_app()' > "$RUN/a/logs/upgrade.log" 2>&1 \
  || { tail -30 "$RUN/a/logs/upgrade.log"; die "schema upgrade"; }

say "CTFd A and B: gunicorn, $WORKERS gevent workers each"
start_servers

say "A: setup wizard ($MODE mode) and an admin token"
nonce_of() { grep -o 'name="nonce" type="hidden" value="[0-9a-f]*"' | head -1 | sed 's/.*value="//;s/"//'; }
JA=$RUN/a/admin.jar
nonce=$(curl -s -c "$JA" -b "$JA" "$URL_A/setup" | nonce_of)
[ -n "$nonce" ] || die "no nonce on A's /setup"
team_size=; [ "$MODE" = teams ] && team_size=4
out=$(curl -s -c "$JA" -b "$JA" -o /dev/null -w '%{http_code}' -X POST "$URL_A/setup" \
  --data-urlencode "nonce=$nonce" --data-urlencode ctf_name=Production --data-urlencode 'ctf_description=two hosts' \
  --data-urlencode "user_mode=$MODE" --data-urlencode challenge_visibility=private --data-urlencode account_visibility=public \
  --data-urlencode score_visibility=public --data-urlencode registration_visibility=public --data-urlencode verify_emails=false \
  --data-urlencode "team_size=$team_size" --data-urlencode social_shares=false --data-urlencode name=admin \
  --data-urlencode email=admin@example.com --data-urlencode "password@$RUN/admin_password" --data-urlencode ctf_theme=core \
  --data-urlencode theme_color= --data-urlencode start= --data-urlencode end=)
[ "$out" = 302 ] || die "POST /setup on A gave $out"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL_B/")" = 200 ] || die "B does not see the finished setup"
csrf=$(curl -s -c "$JA" -b "$JA" "$URL_A/admin/challenges" | grep -o "csrfNonce': \"[0-9a-f]*\"" | grep -o '[0-9a-f]\{64\}')
(umask 077; curl -s -c "$JA" -b "$JA" -H "CSRF-Token: $csrf" -H 'Content-Type: application/json' -X POST "$URL_A/api/v1/tokens" \
  -d '{"description":"production test"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["data"]["value"])' > "$RUN/admin_token") \
  || die "admin token"
say "up: A $URL_A, B $URL_B"
