#!/usr/bin/env bash
# build_images.sh BUILD_DIR: the fixture of the container cases. Builds the service's image with
# scripts/image.sh from the binaries of BUILD_DIR, checks what it holds, and builds the stand-ins
# of the upstream images that deploy/compose.yaml names (nats, nginx, python) from Debian's
# binaries, under those names, in the cases' own podman storage.
. "$(dirname "$0")/lib.sh" "$1"
BUILD=$(cd "$1" && pwd)
require_podman
W=$(mktemp -d "${TMPDIR:-/tmp}/vellgard-images.XXXXXX")
MNT=
cleanup() { [ -n "$MNT" ] && podman image unmount "$IMAGE" >/dev/null 2>&1; rm -rf "$W"; }
trap cleanup EXIT

# Everything of an earlier run goes: the cases start from these images only.
podman rm -af -t 0 >/dev/null 2>&1
podman pod rm -af >/dev/null 2>&1

"$SRC/scripts/image.sh" --from "$BUILD" --tag "$IMAGE" >"$W/image.out" 2>"$W/image.err" ||
    fail "scripts/image.sh: $(cat "$W/image.err")"
[ "$(cat "$W/image.out")" = "$IMAGE" ] || fail "scripts/image.sh printed $(cat "$W/image.out")"

# --- what the image says of itself
size=$(podman image inspect "$IMAGE" --format '{{.Size}}')
[ "$size" -lt 30000000 ] || fail "the image has $size bytes"
inspect() { podman image inspect "$IMAGE" --format "$1"; }
[ "$(inspect '{{.Config.User}}')" = 65532:65532 ] || fail "user $(inspect '{{.Config.User}}')"
[ "$(inspect '{{.Config.StopSignal}}')" = SIGTERM ] || fail "stop signal $(inspect '{{.Config.StopSignal}}')"
[ "$(inspect '{{range $p, $v := .Config.ExposedPorts}}{{$p}} {{end}}')" = "3000/tcp " ] ||
    fail "exposed $(inspect '{{.Config.ExposedPorts}}')"
[ "$(inspect '{{json .Config.Entrypoint}} {{json .Config.Cmd}}')" = '["/usr/bin/vellgard"] ["-c","/etc/auth/config.yml"]' ] ||
    fail "entrypoint and command $(inspect '{{json .Config.Entrypoint}} {{json .Config.Cmd}}')"
inspect '{{range .Config.Env}}{{println .}}{{end}}' | grep -qx VELLGARD_SHUTDOWN_GRACE=PT8S || fail "no shutdown grace"
for label in "version=$VERSION" "licenses=Apache-2.0" "title=vellgard" "revision=" "source="; do
    inspect '{{range $k, $v := .Labels}}{{println $k "=" $v}}{{end}}' | sed 's/ = /=/' |
        grep -q "^org.opencontainers.image.$label" || fail "no label org.opencontainers.image.$label"
done
[ "$(inspect '{{json .HealthCheck.Test}}')" = '["CMD","/usr/bin/vellgard-session","probe","http://127.0.0.1:9464/readyz"]' ] ||
    fail "health check $(inspect '{{json .HealthCheck}}')"
pass "image $IMAGE: $size bytes, user 65532:65532, SIGTERM, port 3000, labels, health check"

# --- what it holds: the two binaries, the libraries they load, CAs, zones, nothing else
# loaded_libraries BINARY...: the shared libraries and the loader they load, at the paths ldd names
loaded_libraries() { ldd "$@" | sed -n 's/^\t\(.* => \)\{0,1\}\(\/[^ ]*\) (0x[0-9a-f]*)$/\2/p' | sort -u; }
MNT=$(podman image mount "$IMAGE") || fail "cannot mount the image"
libs=$(loaded_libraries "$MNT/usr/bin/vellgard" "$MNT/usr/bin/vellgard-session")
expected=$( (printf '%s\n' $libs; printf '%s\n' /usr/bin/vellgard /usr/bin/vellgard-session \
    /etc/ssl/certs/ca-certificates.crt /etc/nsswitch.conf) | sort)
found=$(cd "$MNT" && find . -type f ! -path './usr/share/zoneinfo/*' | sed 's/^\.//' | sort)
[ "$found" = "$expected" ] || fail "files: $(diff <(echo "$expected") <(echo "$found"))"
links=$(cd "$MNT" && find . -type l ! -path './usr/share/zoneinfo/*' -printf '%p -> %l\n' | sort)
[ "$links" = "$(printf '%s\n' './usr/lib/ssl/cert.pem -> /etc/ssl/certs/ca-certificates.crt' './usr/lib/ssl/certs -> /etc/ssl/certs')" ] ||
    fail "links: $links"
[ -f "$MNT/usr/share/zoneinfo/Europe/Berlin" ] || fail "no time-zone data"
[ -z "$(cd "$MNT" && find . ! -type l ! -path ./run/vellgard \( ! -user 0 -o -perm /022 \))" ] ||
    fail "a file not root's or writable by others"
[ "$(stat -c '%u:%g %a' "$MNT/run/vellgard")" = "65532:65532 755" ] && [ -z "$(ls -A "$MNT/run/vellgard")" ] ||
    fail "/run/vellgard: $(stat -c '%u:%g %a' "$MNT/run/vellgard")"
echo "libraries: $(echo $libs)"
podman image unmount "$IMAGE" >/dev/null
MNT=
for b in vellgard vellgard-session; do
    out=$(podman run --rm --network none --entrypoint "/usr/bin/$b" "$IMAGE" --version 2>&1) ||
        fail "$b does not start in the image: $out"
done
out=$(podman run --rm --network none --entrypoint /bin/sh "$IMAGE" -c true 2>&1) && fail "the image has a shell"
pass "the image holds the binaries, exactly the $(echo "$libs" | wc -l) libraries they load, CAs and zones, the empty socket directory; no shell"

# --- the OCI format: the same image without the health check, which that format cannot hold
"$SRC/scripts/image.sh" --from "$BUILD" --format oci --tag localhost/vellgard:oci >/dev/null 2>"$W/image.err" ||
    fail "scripts/image.sh --format oci: $(cat "$W/image.err")"
[ "$(podman image inspect localhost/vellgard:oci --format '{{.ManifestType}} {{.HealthCheck}}')" = \
    "application/vnd.oci.image.manifest.v1+json <nil>" ] ||
    fail "OCI image: $(podman image inspect localhost/vellgard:oci --format '{{.ManifestType}} {{.HealthCheck}}')"
[ "$(podman image inspect localhost/vellgard:oci --format '{{.Config.User}} {{.Config.StopSignal}}')" = "65532:65532 SIGTERM" ] ||
    fail "OCI image's user and stop signal"
podman rmi localhost/vellgard:oci >/dev/null
pass "--format oci: an OCI manifest, the same user and stop signal, no health check"

# --- the stand-ins: Debian's binaries with exactly their libraries, from scratch
# standin NAME CONTAINERFILE_LINES BINARY...: ROOT holds what the caller put there already
standin() {
    local name=$1 lines=$2 b lib
    shift 2
    for b in "$@"; do
        for lib in $(loaded_libraries "$b"); do
            mkdir -p "$ROOT$(dirname "$lib")"
            cp -L "$lib" "$ROOT$lib"
        done
    done
    printf 'FROM scratch\nCOPY rootfs/ /\n%s\n' "$lines" >"$CTX/Containerfile"
    podman build --quiet --format docker -t "$name" "$CTX" >/dev/null 2>"$W/build.err" ||
        fail "stand-in $name: $(cat "$W/build.err")"
    rm -rf "$CTX"
}
CTX=$W/nats ROOT=$W/nats/rootfs
mkdir -p "$ROOT"
cp /usr/sbin/nats-server "$ROOT/nats-server"
standin "$NATS_IMAGE" 'EXPOSE 4222
ENTRYPOINT ["/nats-server"]' /usr/sbin/nats-server

CTX=$W/nginx ROOT=$W/nginx/rootfs
mkdir -p "$ROOT/usr/sbin" "$ROOT/etc/nginx/conf.d" "$ROOT/var/lib/nginx" "$ROOT/var/log/nginx" "$ROOT/run" "$ROOT/var/cache/nginx"
cp /usr/sbin/nginx "$ROOT/usr/sbin/nginx"
cp /etc/nginx/mime.types "$ROOT/etc/nginx/mime.types"
printf 'root:x:0:0:root:/root:/sbin/nologin\nnginx:x:101:101:nginx:/nonexistent:/sbin/nologin\n' >"$ROOT/etc/passwd"
printf 'root:x:0:\nnginx:x:101:\n' >"$ROOT/etc/group"
printf 'hosts: files dns\n' >"$ROOT/etc/nsswitch.conf"
# As the upstream image's: workers as nginx, the sites in conf.d, logs to the container's output.
cat >"$ROOT/etc/nginx/nginx.conf" <<'CONF'
user nginx;
worker_processes 1;
error_log stderr notice;
pid /run/nginx.pid;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log /dev/stdout;
    keepalive_timeout 65;
    include /etc/nginx/conf.d/*.conf;
}
CONF
standin "$NGINX_IMAGE" 'EXPOSE 80
STOPSIGNAL SIGQUIT
CMD ["/usr/sbin/nginx", "-g", "daemon off;"]' /usr/sbin/nginx

CTX=$W/python ROOT=$W/python/rootfs
mkdir -p "$ROOT/usr/bin" "$ROOT/usr/lib"
cp /usr/bin/python3.11 "$ROOT/usr/bin/python3.11"
ln -s python3.11 "$ROOT/usr/bin/python3"
(cd /usr/lib && tar -c --exclude=python3.11/test --exclude=python3.11/idlelib --exclude=python3.11/tkinter \
    --exclude=python3.11/ensurepip --exclude=python3.11/lib2to3 --exclude='__pycache__' \
    --exclude=python3.11/config-3.11-x86_64-linux-gnu --exclude=python3.11/dist-packages python3.11) |
    tar -x -C "$ROOT/usr/lib"
standin "$PYTHON_IMAGE" 'ENV PATH=/usr/bin
CMD ["python3"]' /usr/bin/python3.11 /usr/lib/python3.11/lib-dynload/*.so
pass "stand-ins $NATS_IMAGE, $NGINX_IMAGE, $PYTHON_IMAGE built from Debian's binaries"
