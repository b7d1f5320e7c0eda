#!/usr/bin/env bash
# run.sh SOURCE_DIR [--from BUILD_DIR]: the Debian package, end to end (as root).
#
# Makes revisions 1 and 2 with scripts/package.sh: with --from, from the binaries of BUILD_DIR, a
# build of SOURCE_DIR configured for the package (the test command's own: two packs, no
# compile); otherwise from a clean clone of SOURCE_DIR's committed state (one compile, two
# packs). Then checks their contents and lintian's verdict, installs
# revision 1, runs the installed service, upgrades over an edited configuration, removes and
# purges, and installs again, each step followed by checks of files, owners, modes and the
# configuration. All of it runs in a private mount and network namespace in which /etc, /usr,
# /var and the other system directories are overlays on a tmpfs and /run is empty: dpkg, adduser
# and the maintainer scripts write only there, nothing reaches the machine's systemd, and it all
# disappears with the namespace.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
    SRC=$(cd "${1:?usage: run.sh SOURCE_DIR [--from BUILD_DIR]}" && pwd)
    FROM=
    if [ "${2:-}" = --from ]; then FROM=$(cd "${3:?--from needs a directory}" && pwd); fi
    [ "$(id -u)" = 0 ] || { echo "skip: needs root"; exit 77; }
    if [ -z "$FROM" ]; then
        git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1 || { echo "skip: $SRC is not a git checkout"; exit 77; }
    fi
    W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-pkg.XXXXXX")
    trap 'rm -rf "$W"' EXIT
    rc=0
    unshare --mount --net --propagation private bash "$0" --inside "$SRC" "$W" "$FROM" || rc=$?
    exit $rc
fi

SRC=$2
W=$3
FROM=${4:-}
OV=$W/overlay
PIDS=()
MOUNTS=()
STARTED=$SECONDS

cleanup() {
    local rc=$? p i
    set +e
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do umount -l "${MOUNTS[i]}" 2>/dev/null; done
    exit "$rc"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    local f
    for f in dpkg.log svc.out svc.err nats.log; do
        [ -s "$W/$f" ] && { echo "--- $f:" >&2; tail -n 30 "$W/$f" >&2; }
    done
    exit 1
}
pass() { echo "ok: $*  [$((SECONDS - STARTED)) s]"; }

ip link set lo up

# ---- the packages, from the test build or from a clean clone -----------------------------------
# TREE: the sources that the package was made from.
if [ -n "$FROM" ]; then
    TREE=$SRC
    PACK=("$TREE/scripts/package.sh" --from "$FROM")
    ORIGIN="the binaries of $FROM"
else
    git clone -q "$SRC" "$W/src"
    TREE=$W/src
    PACK=("$TREE/scripts/package.sh")
    ORIGIN="a clean clone"
fi
VERSION=$(sed -n 's/^project(vellgard VERSION \([^ ]*\) .*/\1/p' "$TREE/CMakeLists.txt")
ARCH=$(dpkg --print-architecture)
[ -n "$VERSION" ] || fail "no version in CMakeLists.txt"
DEB1=$(nice -n 10 "${PACK[@]}" --build "$W/build" --revision 1 2>"$W/build.log") \
    || { tail -n 40 "$W/build.log" >&2; fail "package.sh --revision 1"; }
if [ -n "$FROM" ]; then grep -q 'Building CXX' "$W/build.log" && fail "packing the test build compiled"; fi
DEB2=$(nice -n 10 "${PACK[@]}" --build "$W/build" --revision 2 2>"$W/build.log") \
    || { tail -n 40 "$W/build.log" >&2; fail "package.sh --revision 2"; }
[ "$DEB1" = "$W/build/vellgard_${VERSION}-1_${ARCH}.deb" ] && [ -f "$DEB1" ] || fail "package 1: $DEB1"
[ "$DEB2" = "$W/build/vellgard_${VERSION}-2_${ARCH}.deb" ] && [ -f "$DEB2" ] || fail "package 2: $DEB2"
grep -q 'Building CXX' "$W/build.log" && fail "the second package compiled again"
pass "built $(basename "$DEB1") and $(basename "$DEB2") from $ORIGIN"

field() { dpkg-deb --field "$1" "$2"; }
[ "$(field "$DEB1" Package)" = vellgard ] && [ "$(field "$DEB1" Version)" = "$VERSION-1" ] \
    && [ "$(field "$DEB1" Architecture)" = "$ARCH" ] || fail "control fields: $(field "$DEB1")"
DEPENDS=$(field "$DEB1" Depends | sed 's/([^)]*)//g; s/|/,/g' | tr ',' '\n' | tr -d ' ')
# Each library the binaries load must come from a package named in Depends.
dpkg-deb -x "$DEB1" "$W/x"
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for needed in $(objdump -p "$W/x/usr/bin/vellgard" "$W/x/usr/bin/vellgard-session" | awk '$1 == "NEEDED" {print $2}' | sort -u); do
    owner=$(dpkg -S "*/$MULTIARCH/$needed" 2>/dev/null | head -n 1 | cut -d: -f1)
    [ -n "$owner" ] || fail "no package holds $needed"
    grep -qxF "$owner" <<<"$DEPENDS" || fail "$needed ($owner) not in Depends: $(field "$DEB1" Depends)"
done
for p in adduser openssl; do
    grep -qxF "$p" <<<"$DEPENDS" || fail "$p not in Depends: $(field "$DEB1" Depends)"
done

# The file list, exactly: mode, owner, path.
EXAMPLES=$(cd "$TREE/deploy" && find . -type f | sed 's#^\./##' | LC_ALL=C sort)
{
    echo "-rw-r----- root/root ./etc/vellgard/nats.env"
    echo "-rw-r--r-- root/root ./lib/systemd/system/vellgard.service"
    echo "-rw-r--r-- root/root ./lib/systemd/system/vellgard.socket"
    echo "-rwxr-xr-x root/root ./usr/bin/vellgard"
    echo "-rwxr-xr-x root/root ./usr/bin/vellgard-session"
    for f in README.md changelog.Debian.gz copyright; do echo "-rw-r--r-- root/root ./usr/share/doc/vellgard/$f"; done
    for f in $EXAMPLES; do echo "-rw-r--r-- root/root ./usr/share/doc/vellgard/examples/$f"; done
    for f in vellgard-session.8.gz vellgard.8.gz; do echo "-rw-r--r-- root/root ./usr/share/man/man8/$f"; done
} | LC_ALL=C sort >"$W/files.expected"
dpkg-deb -c "$DEB1" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort >"$W/files.actual"
diff "$W/files.expected" "$W/files.actual" >&2 || fail "file list differs (expected < > actual)"
bad_dirs=$(dpkg-deb -c "$DEB1" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$bad_dirs" ] || fail "directories: $bad_dirs"
pass "control fields, Depends from the binaries' libraries, file list with modes and owners"

# lintian: no error; every warning left is explained in the README.
lintian "$DEB1" >"$W/lintian.txt" 2>/dev/null || true
if grep -q '^E: ' "$W/lintian.txt"; then cat "$W/lintian.txt" >&2; fail "lintian errors"; fi
for tag in $(awk '/^W: / {print $3}' "$W/lintian.txt" | sort -u); do
    grep -q -- "$tag" "$TREE/README.md" || fail "lintian warning $tag is not explained in README.md"
done
pass "lintian: no error, $(grep -c '^W: ' "$W/lintian.txt") warning lines, each tag explained in the README"

# ---- the isolated root -------------------------------------------------------------------------
mkdir -p "$OV"
mount -t tmpfs -o mode=0755 tmpfs "$OV"
MOUNTS+=("$OV")
for d in etc usr var opt root home srv; do
    [ -d "/$d" ] && [ ! -L "/$d" ] || continue
    mkdir -p "$OV/upper/$d" "$OV/work/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$OV/upper/$d,workdir=$OV/work/$d" "/$d"
    MOUNTS+=("/$d")
done
# No running systemd as far as the maintainer scripts can tell, and no way to reach one.
mount -t tmpfs -o mode=0755 tmpfs /run
MOUNTS+=(/run)
[ -w /etc ] && [ "$(findmnt -n -o FSTYPE /etc)" = overlay ] || fail "no overlay on /etc"

# A clean start, whatever the machine holds (all of it inside the overlays).
if dpkg-query -W -f='${Status}' vellgard 2>/dev/null | grep -q 'ok'; then dpkg --purge vellgard >/dev/null 2>&1 || true; fi
getent passwd vellgard >/dev/null && userdel vellgard
getent group vellgard >/dev/null && groupdel vellgard
rm -rf /etc/auth
rm -f /var/lib/man-db/auto-update  # no man-db index run on every install

dpkg_do() { # dpkg ARGS... with its output in dpkg.log; no warnings allowed
    DEBIAN_FRONTEND=noninteractive dpkg "$@" </dev/null >"$W/dpkg.log" 2>&1 || fail "dpkg $*"
    if grep -Eiq 'warning|error' "$W/dpkg.log"; then fail "dpkg $*: $(cat "$W/dpkg.log")"; fi
}
status_is() { [ "$(dpkg-query -W -f='${Status} ${Version}' vellgard 2>/dev/null)" = "$1" ] || fail "status $(dpkg-query -W -f='${Status} ${Version}' vellgard 2>&1), expected $1"; }
mode_owner() { stat -c '%a %U:%G' "$1"; }
config_key() { /usr/bin/python3 -c 'import sys, yaml; print(yaml.safe_load(open(sys.argv[1]))["auth"]["vexor_psk"])' "$1"; }
PACKAGE_FILES=$(awk '{print substr($3, 2)}' "$W/files.actual")

check_installed() { # REVISION
    status_is "install ok installed $VERSION-$1"
    local f mode expected
    while read -r mode _ f; do
        f=${f#.}
        [ -f "$f" ] || fail "$f missing"
        expected=$(case $mode in -rwxr-xr-x) echo "755 root:root" ;; -rw-r-----) echo "640 root:vellgard" ;; *) echo "644 root:root" ;; esac)
        [ "$(mode_owner "$f")" = "$expected" ] || fail "$f: $(mode_owner "$f")"
    done <"$W/files.actual"
    /usr/bin/vellgard --version | grep -qx ".* $VERSION" || fail "version: $(/usr/bin/vellgard --version)"
    # the user: a system account with no home and no login
    local entry uid gid home shell
    IFS=: read -r _ _ uid gid _ home shell <<<"$(getent passwd vellgard)" || fail "no user vellgard"
    [ "$uid" -lt 1000 ] && [ "$gid" = "$(getent group vellgard | cut -d: -f3)" ] || fail "user: $(getent passwd vellgard)"
    [ "$home" = /nonexistent ] && [ ! -e /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] || fail "user: $(getent passwd vellgard)"
    entry=$(getent shadow vellgard | cut -d: -f2)
    case $entry in '*'* | '!'*) ;; *) fail "user vellgard has a password" ;; esac
    # the unit: the one of deploy/ with the installed paths, enabled
    sed 's#/usr/local/bin/#/usr/bin/#g' "$TREE/deploy/vellgard.service" | diff - /lib/systemd/system/vellgard.service >&2 \
        || fail "installed unit differs from deploy/vellgard.service with /usr/bin paths"
    grep -qx 'ExecStart=/usr/bin/vellgard -c /etc/auth/config.yml' /lib/systemd/system/vellgard.service || fail "ExecStart"
    [ "$(readlink /etc/systemd/system/multi-user.target.wants/vellgard.service)" = /lib/systemd/system/vellgard.service ] \
        || fail "unit not enabled: $(ls -l /etc/systemd/system/multi-user.target.wants/ 2>&1)"
    # the socket unit: the one of deploy/ as it is, enabled
    diff "$TREE/deploy/vellgard.socket" /lib/systemd/system/vellgard.socket >&2 || fail "installed socket unit differs"
    [ "$(readlink /etc/systemd/system/sockets.target.wants/vellgard.socket)" = /lib/systemd/system/vellgard.socket ] \
        || fail "socket unit not enabled: $(ls -l /etc/systemd/system/sockets.target.wants/ 2>&1)"
    diff -r "$TREE/deploy" /usr/share/doc/vellgard/examples >&2 || fail "examples differ from deploy/"
}

check_config() { # the configuration as the package writes it
    [ "$(mode_owner /etc/auth)" = "755 root:root" ] || fail "/etc/auth: $(mode_owner /etc/auth)"
    [ "$(mode_owner /etc/auth/config.yml)" = "640 root:vellgard" ] || fail "config: $(mode_owner /etc/auth/config.yml)"
    [ "$(ls -A /etc/auth)" = config.yml ] || fail "/etc/auth holds $(ls -A /etc/auth)"
    local key
    key=$(config_key /etc/auth/config.yml) || fail "config does not parse: $(cat /etc/auth/config.yml)"
    [[ $key =~ ^[0-9a-f]{64}$ ]] || fail "key is not 32 random bytes in hex"
    grep -q '^  idle_timeout: PT30M$' /etc/auth/config.yml && grep -q '^  absolute_timeout: PT8H$' /etc/auth/config.yml \
        || fail "time-outs: $(grep timeout /etc/auth/config.yml)"
}

check_gone() { # the package's files are gone (but for the conffiles on a removal)
    local f
    for f in $PACKAGE_FILES; do
        [ "$1" = remove ] && [ "$f" = /etc/vellgard/nats.env ] && continue
        [ ! -e "$f" ] || fail "$f left after $1"
    done
    [ ! -e /etc/systemd/system/multi-user.target.wants/vellgard.service ] || fail "enable link left"
    [ ! -e /etc/systemd/system/sockets.target.wants/vellgard.socket ] || fail "socket enable link left"
}

# ---- install ----------------------------------------------------------------------------------
dpkg_do --install "$DEB1"
check_installed 1
check_config
KEY1=$(config_key /etc/auth/config.yml)
grep -q "$KEY1" "$W/dpkg.log" && fail "the installation printed the key"
UID1=$(id -u vellgard)
for page in vellgard vellgard-session; do
    [ "$(man -w 8 "$page")" = "/usr/share/man/man8/$page.8.gz" ] || fail "man -w $page: $(man -w 8 "$page" 2>&1)"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "/usr/share/man/man8/$page.8.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page(8): $warnings"
    warnings=$(zcat "/usr/share/man/man8/$page.8.gz" | groff -ww -man -Tutf8 -z 2>&1)
    [ -z "$warnings" ] || fail "$page(8) groff: $warnings"
done
out=$(systemd-analyze verify /lib/systemd/system/vellgard.service /lib/systemd/system/vellgard.socket 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# The service unit's exposure, as systemd rates it (10 is the worst); 1.1 when written.
exposure=$(systemd-analyze security --offline=yes /lib/systemd/system/vellgard.service 2>&1 |
    sed -n 's/^→ Overall exposure level for vellgard.service: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] && [ "$(echo "$exposure <= 1.5" | bc)" = 1 ] || fail "systemd-analyze security: exposure '$exposure'"
pass "install: files, user, configuration with a random key (0640 root:vellgard), units enabled and verified (exposure $exposure), man pages clean"

# ---- the installed service, as its unit runs it -----------------------------------------------
. "$SRC/tests/support/wait_port.sh"
unit_value() { sed -n "s/^$1=//p" /lib/systemd/system/vellgard.service; }
nats-server -js -a 127.0.0.1 -p 4222 -sd "$W/js" >"$W/nats.log" 2>&1 &
PIDS+=($!)
wait_port 4222 100 || fail "nats-server did not start"
/usr/bin/vellgard-session init >/dev/null || fail "vellgard-session init"
USER_=$(unit_value User)
GROUP_=$(unit_value Group)
read -r -a EXEC <<<"$(unit_value ExecStart)"
[ "$USER_" = vellgard ] && [ "$GROUP_" = vellgard ] || fail "unit runs as $USER_:$GROUP_"
# start_installed: the installed service as its unit runs it, in systemd's clean environment and
# umask, with the user's and group's rights only; sets SVC and waits for the listening line. The
# output file is empty before the start, so that the wait reads only this run's lines.
start_installed() {
    local i
    : >"$W/svc.out"
    (umask 0077 && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        setpriv --reuid="$USER_" --regid="$GROUP_" --init-groups -- "${EXEC[@]}") >"$W/svc.out" 2>"$W/svc.err" &
    SVC=$!
    PIDS+=("$SVC")
    for ((i = 0; i < 100; i++)); do
        grep -q 'Listening for Forward auth request on 0.0.0.0:3000' "$W/svc.out" && break
        kill -0 "$SVC" 2>/dev/null || fail "the installed service exited"
        sleep 0.1
    done
    grep -q 'Listening' "$W/svc.out" || fail "the installed service did not start listening"
}
start_installed
[ "$(ps -o user= -p "$SVC")" = vellgard ] || fail "service runs as $(ps -o user= -p "$SVC")"
code=$(curl -s -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/)
[ "$code" = 401 ] || fail "no cookie: $code"
sid=$(/usr/bin/vellgard-session create alice) || fail "vellgard-session create"
code=$(curl -s -m 10 -o /dev/null -D "$W/headers" -w '%{http_code}' -H "Cookie: taliro-pmx-session=$sid" http://127.0.0.1:3000/)
[ "$code" = 200 ] || fail "live session: $code"
tr -d '\r' <"$W/headers" | sed -n 's/^[Aa]uthorization: //p' | /usr/bin/python3 "$TREE/tests/e2e/verify_token.py" "$KEY1" alice >/dev/null \
    || fail "token does not verify under the generated key: $(cat "$W/headers")"
grep -q "$KEY1" "$W/svc.out" "$W/svc.err" && fail "the key appears in the service's output"
kill "$SVC"
wait "$SVC" 2>/dev/null || true
pass "installed service as user vellgard: 401 without a cookie, 200 with a token verified under the generated key"

# ---- upgrade over a configuration that does not load: the running service is left alone --------
# systemd as far as the maintainer scripts can tell: its directory, and stand-ins for systemctl
# and deb-systemd-invoke that note what they are asked (the overlay takes them away afterwards).
mkdir -p /run/systemd/system
for stub in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>%s\n' "$stub" "$W/systemd.calls" >"/usr/local/sbin/$stub"
    chmod 0755 "/usr/local/sbin/$stub"
done
STUB_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
start_installed
cp -p /etc/auth/config.yml "$W/config.before"
sed -i 's/^  idle_timeout: PT30M$/  idle_timeout: PT30MM/' /etc/auth/config.yml
: >"$W/systemd.calls"
DEBIAN_FRONTEND=noninteractive PATH=$STUB_PATH dpkg --install "$DEB2" </dev/null >"$W/dpkg.log" 2>&1 ||
    fail "dpkg --install with a bad configuration: $(cat "$W/dpkg.log")"
status_is "install ok installed $VERSION-2"
grep -qx 'error: cannot load /etc/auth/config.yml: auth.idle_timeout: Parse error: Eof in "PT30MM" at position 5 at line 6 column 17' "$W/dpkg.log" ||
    fail "the check's fault not shown: $(cat "$W/dpkg.log")"
grep -q 'the running service was NOT restarted and keeps serving with the old binaries' "$W/dpkg.log" ||
    fail "no word of the restart left out: $(cat "$W/dpkg.log")"
grep -q 'restart vellgard.service' "$W/systemd.calls" && fail "restarted over a bad configuration: $(cat "$W/systemd.calls")"
kill -0 "$SVC" 2>/dev/null || fail "the running service went"
code=$(curl -s -m 10 -o /dev/null -w '%{http_code}' -H "Cookie: taliro-pmx-session=$sid" http://127.0.0.1:3000/)
[ "$code" = 200 ] || fail "the old process after the refused upgrade: $code"
grep -q "$KEY1" "$W/dpkg.log" && fail "the upgrade printed the key"
cp -p "$W/config.before" /etc/auth/config.yml
pass "upgrade over a configuration that does not load: the check's fault shown, no restart, the old process serving"

# ---- upgrade over an edited configuration -----------------------------------------------------
sed -i 's/^  idle_timeout: PT30M$/  idle_timeout: PT45M/' /etc/auth/config.yml
echo "# edited by the operator" >>/etc/auth/config.yml
EDITED=$(sha256sum </etc/auth/config.yml)
echo "NATS_URL='nats://127.0.0.1:4222'" >>/etc/vellgard/nats.env
EDITED_ENV=$(sha256sum </etc/vellgard/nats.env)
[ "$(mode_owner /etc/auth/config.yml)" = "640 root:vellgard" ] || fail "edit changed the mode"
: >"$W/systemd.calls"
PATH=$STUB_PATH dpkg_do --install "$DEB2"
grep -qx 'ok' "$W/dpkg.log" || fail "the check did not pass: $(cat "$W/dpkg.log")"
grep -qx 'deb-systemd-invoke restart vellgard.service' "$W/systemd.calls" || fail "not restarted: $(cat "$W/systemd.calls")"
kill "$SVC"
wait "$SVC" 2>/dev/null || true
rm -f /usr/local/sbin/systemctl /usr/local/sbin/deb-systemd-invoke
rm -rf /run/systemd
check_installed 2
[ "$(sha256sum </etc/auth/config.yml)" = "$EDITED" ] || fail "upgrade changed the edited configuration"
[ "$(mode_owner /etc/auth/config.yml)" = "640 root:vellgard" ] || fail "upgrade: $(mode_owner /etc/auth/config.yml)"
[ "$(ls -A /etc/auth)" = config.yml ] || fail "upgrade left $(ls -A /etc/auth)"
[ "$(sha256sum </etc/vellgard/nats.env)" = "$EDITED_ENV" ] && [ "$(mode_owner /etc/vellgard/nats.env)" = "640 root:vellgard" ] \
    || fail "upgrade changed the edited /etc/vellgard/nats.env: $(mode_owner /etc/vellgard/nats.env)"
[ "$(id -u vellgard)" = "$UID1" ] || fail "user changed"
pass "upgrade to $VERSION-2 keeps the edited configuration, the edited nats.env (a conffile), their modes and the user"

# ---- remove, purge ---------------------------------------------------------------------------
dpkg_do --remove vellgard
status_is "deinstall ok config-files $VERSION-2"
check_gone remove
[ "$(sha256sum </etc/vellgard/nats.env)" = "$EDITED_ENV" ] || fail "removal changed /etc/vellgard/nats.env"
[ "$(sha256sum </etc/auth/config.yml)" = "$EDITED" ] && [ "$(mode_owner /etc/auth/config.yml)" = "640 root:vellgard" ] \
    || fail "removal changed the configuration"
pass "remove: files gone, configuration kept"

dpkg_do --purge vellgard
dpkg-query -W -f='${Status}' vellgard 2>/dev/null | grep -q 'installed' && fail "still known to dpkg after purge"
check_gone purge
[ ! -e /etc/vellgard ] || fail "/etc/vellgard left after purge: $(ls -A /etc/vellgard)"
[ ! -e /etc/auth ] || fail "/etc/auth left after purge: $(ls -A /etc/auth)"
[ "$(id -u vellgard)" = "$UID1" ] || fail "purge: user vellgard is gone or changed (it is meant to stay)"
left=$(find /etc/systemd /var/lib/systemd -name '*vellgard*' 2>/dev/null)
[ -z "$left" ] || fail "unit state left after purge: $left"
left=$(find "$OV/upper" -path "$OV/upper/var/lib/dpkg" -prune -o \( -uid "$UID1" -o -gid "$(getent group vellgard | cut -d: -f3)" \) -print)
[ -z "$left" ] || fail "files of user vellgard left after purge: $left"
pass "purge: configuration, /etc/auth and the unit's state gone, no file of user vellgard left, the user kept"

# ---- installing again: a new key; an operator's own file is never replaced ------------------
dpkg_do --install "$DEB2"
check_config
[ "$(config_key /etc/auth/config.yml)" != "$KEY1" ] || fail "the second installation wrote the same key"
dpkg_do --purge vellgard
mkdir -m 0750 /etc/auth
printf 'auth:\n  idle_timeout: PT1H\n  absolute_timeout: PT9H\n  vexor_psk: "the operator'"'"'s key"\n' >/etc/auth/config.yml
OWN=$(sha256sum </etc/auth/config.yml)
dpkg_do --install "$DEB2"
[ "$(sha256sum </etc/auth/config.yml)" = "$OWN" ] || fail "installation replaced an existing configuration"
pass "installing after a purge writes a new key; an existing configuration is left as it is"
