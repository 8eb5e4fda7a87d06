#!/bin/sh
# Builds the Debian package of a build tree, unpacks it into a temporary root as dpkg would
# install it, and checks the installation: the binary answers -h with the usage summary, and the
# man page and the systemd unit are where systemd and man look for them.
#
# Usage: package_test.sh CPACK DPKG_DEB BUILD_DIR
set -eu
cpack=$1
dpkg_deb=$2
build=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! (cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB in $build"
fi
set -- "$work"/out/tarvex_*.deb
[ -f "$1" ] || fail "cpack made no tarvex_*.deb"
deb=$1
echo "built $(basename "$deb")"

[ "$("$dpkg_deb" -f "$deb" Package)" = tarvex ] || fail "Package is not tarvex"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] && [ -n "$revision" ] || fail "no version or revision in CPackConfig.cmake"
[ "$("$dpkg_deb" -f "$deb" Version)" = "$version-$revision" ] ||
  fail "Version $("$dpkg_deb" -f "$deb" Version) is not the project's $version-$revision"

root=$work/root
"$dpkg_deb" -x "$deb" "$root"
bin=$root/usr/bin/tarvex
unit=$root/usr/lib/systemd/system/tarvex.service
[ -x "$bin" ] || fail "no executable /usr/bin/tarvex"
[ -f "$root/usr/share/man/man1/tarvex.1.gz" ] || [ -f "$root/usr/share/man/man1/tarvex.1" ] ||
  fail "no man page tarvex(1)"
[ -f "$root/usr/share/doc/tarvex/openapi.json" ] || fail "no /usr/share/doc/tarvex/openapi.json"
[ -f "$unit" ] || fail "no /usr/lib/systemd/system/tarvex.service"
doc=$root/usr/share/doc/tarvex
[ -f "$doc/copyright" ] || fail "no /usr/share/doc/tarvex/copyright"
# The changelog's latest entry is the package's version.
[ "$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)" = \
  "tarvex ($version-$revision) unstable; urgency=medium" ] ||
  fail "changelog.Debian.gz does not begin with the entry of $version-$revision"

# The unit starts the packaged binary, is stopped by SIGTERM, and leaves the service's 5 s of
# draining room before SIGKILL.
grep -q '^ExecStart=/usr/bin/tarvex ' "$unit" || fail "ExecStart does not name /usr/bin/tarvex"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "KillSignal is not SIGTERM"
# Ready when tarvex says so (READY=1 once bound), not when the process has started.
grep -qx 'Type=notify' "$unit" || fail "Type is not notify"
grep -qx 'NotifyAccess=main' "$unit" || fail "NotifyAccess is not main"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 5 ] || fail "TimeoutStopSec is not above 5 s: '$stop'"
for want in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes PrivateMounts=yes ProtectProc=invisible IPAddressAllow=localhost \
  IPAddressDeny=any 'RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX'; do
  grep -qx "$want" "$unit" || fail "unit lacks $want"
done
# The caller lookup falls back to /proc/net, which ProcSubset=pid would hide.
! grep -q '^ProcSubset=pid' "$unit" || fail "unit hides /proc/net with ProcSubset=pid"

status=0
"$bin" -h >"$work/stdout" 2>"$work/stderr" || status=$?
[ "$status" -eq 0 ] || fail "tarvex -h exited with status $status"
[ ! -s "$work/stdout" ] || fail "tarvex -h wrote to standard output"
printf '%s\n' "Usage of $bin:" \
  '  -listen string' \
  '    	HTTP listen address (default ":8080")' \
  '  -metrics string' \
  '    	address for /metrics, /livez and /readyz (off when empty)' \
  '  -postgres string' \
  '    	PostgreSQL connection string for -store postgres (libpq key=value or URI)' \
  '  -postgres-max-conns string' \
  '    	connections to PostgreSQL this process opens at most (default "10")' \
  '  -store string' \
  '    	storage backend: memory | postgres (default "memory")' >"$work/usage"
if ! cmp -s "$work/usage" "$work/stderr"; then
  diff "$work/usage" "$work/stderr" >&2 || true
  fail "tarvex -h did not print the usage summary"
fi

# Start the unpacked service as the unit does: its ExecStart arguments (on a free loopback
# port), as an unprivileged user without new privileges; then stop it with SIGTERM and expect
# status 0 well within TimeoutStopSec.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 && command -v curl >/dev/null 2>&1; then
  chmod 755 "$work"
  args=$(sed -n 's|^ExecStart=/usr/bin/tarvex ||p' "$unit")
  port=$((20000 + $$ % 20000))
  started=
  for try in 1 2 3 4 5; do
    port=$((port + try))
    # shellcheck disable=SC2086 # the unit's arguments are words
    setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
      "$bin" $(echo "$args" | sed "s|-listen [^ ]*|-listen 127.0.0.1:$port|") \
      >"$work/service.out" 2>"$work/service.err" &
    pid=$!
    i=0
    while [ $i -lt 100 ]; do
      if curl -s --noproxy "*" -o "$work/list" "http://127.0.0.1:$port/admin/per-diem-rates/"; then
        started=yes
        break
      fi
      grep -q '"http serve"' "$work/service.out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
      i=$((i + 1))
    done
    [ -n "$started" ] && break
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" || true
  done
  [ -n "$started" ] || { cat "$work/service.out" "$work/service.err" >&2; fail "the service did not start"; }
  printf '%s\n' '{"filter":{"Country":"","ActiveOnly":false},"rates":[]}' >"$work/list.want"
  cmp -s "$work/list.want" "$work/list" || fail "the started service listed: $(cat "$work/list")"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the service exited with status $status after SIGTERM"
  grep -q '"msg":"tarvex shutting down"' "$work/service.out" || fail "no line tarvex shutting down"
  echo "started as an unprivileged user on 127.0.0.1:$port, stopped by SIGTERM with status 0"
fi

# The drop-in for the PostgreSQL backend replaces the command with one that names the
# packaged binary, the backend and a connection string, and orders the unit after PostgreSQL.
dropin=$doc/examples/postgres.conf
[ -f "$dropin" ] || fail "no /usr/share/doc/tarvex/examples/postgres.conf"
[ "$(grep -c '^ExecStart=' "$dropin")" = 2 ] && grep -qx 'ExecStart=' "$dropin" ||
  fail "the drop-in does not reset ExecStart before its own"
grep -q '^ExecStart=/usr/bin/tarvex .*-store postgres -postgres "[^"]*dbname=' "$dropin" ||
  fail "the drop-in's ExecStart does not run /usr/bin/tarvex -store postgres -postgres"
grep -qx 'After=postgresql.service' "$dropin" || fail "the drop-in is not ordered after postgresql"
! grep -qi 'password=' "$dropin" || fail "the drop-in holds a password"
grep -qx '#LoadCredential=pgpass:/etc/tarvex/pgpass' "$dropin" &&
  grep -qx '#Environment=PGPASSFILE=%d/pgpass' "$dropin" ||
  fail "the drop-in does not show the passfile handed over as a credential"

# systemd's own check of the unit, against the unpacked binary and man page, alone and with
# the drop-in for the PostgreSQL backend.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$work/verify/tarvex.service.d"
  sed "s|^ExecStart=/usr/bin/tarvex|ExecStart=$bin|" "$unit" >"$work/verify/tarvex.service"
  if ! MANPATH="$root/usr/share/man" systemd-analyze verify "$work/verify/tarvex.service" \
    >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify tarvex.service"
  fi
  sed "s|^ExecStart=/usr/bin/tarvex|ExecStart=$bin|" "$dropin" \
    >"$work/verify/tarvex.service.d/postgres.conf"
  if ! (cd "$work/verify" && MANPATH="$root/usr/share/man" SYSTEMD_UNIT_PATH="$work/verify:" \
    systemd-analyze verify tarvex.service) >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify tarvex.service with the PostgreSQL drop-in"
  fi
  # The same with its passfile lines in force: a passfile, the credential, PGPASSFILE.
  printf 'localhost:5432:tarvex:tarvex:secret\n' >"$work/pgpass"
  chmod 600 "$work/pgpass"
  sed -e "s|^ExecStart=/usr/bin/tarvex|ExecStart=$bin|" \
    -e "s|^#LoadCredential=pgpass:/etc/tarvex/pgpass|LoadCredential=pgpass:$work/pgpass|" \
    -e 's|^#Environment=PGPASSFILE=|Environment=PGPASSFILE=|' "$dropin" \
    >"$work/verify/tarvex.service.d/postgres.conf"
  grep -q '^LoadCredential=pgpass:' "$work/verify/tarvex.service.d/postgres.conf" &&
    grep -qx 'Environment=PGPASSFILE=%d/pgpass' "$work/verify/tarvex.service.d/postgres.conf" ||
    fail "the drop-in's passfile lines cannot be put in force"
  if ! (cd "$work/verify" && MANPATH="$root/usr/share/man" SYSTEMD_UNIT_PATH="$work/verify:" \
    systemd-analyze verify tarvex.service) >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify tarvex.service with the PostgreSQL drop-in and its passfile"
  fi
  echo "systemd-analyze verify: clean, also with the PostgreSQL drop-in, with and without its passfile"
fi
echo "package test passed"
