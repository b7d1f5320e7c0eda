# Helpers of the container cases (sourced): podman with its own storage under the build
# directory, and this kind of host's settings (runc, cgroupfs, no default ulimits).
# Sourced as `. lib.sh BUILD_DIR`; sets SRC, STATE and podman's environment.
set -u
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
STATE=$(mkdir -p "$1/container" && cd "$1/container" && pwd)
VERSION=$(sed -n 's/^project(vellgard VERSION \([^ ]*\) .*/\1/p' "$SRC/CMakeLists.txt")
IMAGE=localhost/vellgard:$VERSION
# The upstream images that deploy/compose.yaml names, built here from Debian's binaries.
NATS_IMAGE=docker.io/library/nats:2.9
NGINX_IMAGE=docker.io/library/nginx:1.22
PYTHON_IMAGE=docker.io/library/python:3.11-slim

mkdir -p "$STATE"
# Hosts like this one (nested containers with hybrid cgroups) need runc and cgroupfs; the
# default ulimits would be raised above what the outer container allows.
cat >"$STATE/containers.conf" <<CONF
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[network]
network_config_dir = "$STATE/networks"
CONF
cat >"$STATE/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$STATE/storage"
runroot = "$STATE/run"
CONF
export CONTAINERS_CONF=$STATE/containers.conf CONTAINERS_STORAGE_CONF=$STATE/storage.conf

fail() {
    echo "FAIL: $*" >&2
    [ -n "${ON_FAIL:-}" ] && eval "$ON_FAIL" >&2
    exit 1
}
pass() { echo "ok: $*"; }

# Skips (77) where podman cannot run a container here at all.
require_podman() {
    command -v podman >/dev/null || { echo "skip: podman is not installed"; exit 77; }
    local out
    out=$(podman info --format '{{.Host.OCIRuntime.Name}}' 2>&1) ||
        { echo "skip: podman cannot run here: $out"; exit 77; }
}

. "$HERE/../support/wait_port.sh"

# wait_until TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds (false after TRIES).
wait_until() {
    local tries=$1 i
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# The containers a case started, by name; removed at its end.
CONTAINERS=()
remove_containers() {
    [ ${#CONTAINERS[@]} -gt 0 ] && podman rm -f -t 0 "${CONTAINERS[@]}" >/dev/null 2>&1
    CONTAINERS=()
}

write_config() { # FILE KEY: a configuration the image's user can read
    printf "auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: '%s'\n" "$2" >"$1"
    chown 65532:65532 "$1"
    chmod 0400 "$1"
}
