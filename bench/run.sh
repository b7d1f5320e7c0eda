#!/usr/bin/env bash
# Load benchmark of the Release build: nats-server (JetStream, file store) with the "sessions"
# bucket, the service, and wrk, all in a network namespace of their own (ports 4222 and 3000
# stay private). Prints one table: rate, latency, wrong answers, the service's CPU per 1,000
# requests and its peak resident memory, per scenario and connection count.
#
#   sudo [SVC_CPUS=0,1] bench/run.sh [--build DIR] [--duration S] [--sessions N]
#        [--large | --cluster | --interval | --cache | --replicas | --paced N] [--metrics] [--signing]
#        [--timeline FILE]
#
#   --build DIR     build directory (default build/bench; configured and built when missing)
#   --duration S    seconds per wrk run (default 10)
#   --sessions N    live sessions in the bucket (default 1000)
#   --large         afterwards, accept-many with 100,000 sessions in the bucket, and three pairs
#                   of runs (1,000 then 100,000 sessions, each on a fresh system) whose rate
#                   ratios judge the difference: single runs move by 10-20 % on a 2-core machine
#   --cluster       instead of the scenarios: accept-many at 64 connections on one server (the
#                   baseline), then on a bucket with 3 replicas in a three-node cluster, read
#                   through the stream leader and by direct get, in two alternating pairs
#                   (the service of this build honours VELLGARD_BENCH_DIRECT_GET=1), with the
#                   rate ratio direct/leader of each pair
#   --interval      instead of the scenarios: accept-one and accept-many at 64 connections on one
#                   store, the service without VELLGARD_REFRESH_INTERVAL and with PT5S in two
#                   alternating pairs; a table of its own with nats-server's CPU per check and the
#                   lost writes ("Could not update session atime") per second
#   --cache         instead of the scenarios: accept-one, accept-many and deny at 64 connections on
#                   one store, the service exact (no variables), with VELLGARD_REFRESH_INTERVAL=PT5S,
#                   and with that and VELLGARD_SESSION_CACHE=64MiB, in two alternating rounds (the
#                   table of --interval); then bench/revocation.py under accept-many load at 64
#                   connections, exact and with both variables
#   --replicas      instead of the scenarios: a three-node cluster with the bucket on all three
#                   nodes, and 1, 2 and 3 replicas of the service (replica r on CPUs 2r-2,2r-1 and
#                   node r; nats-server and wrk on CPUs 6 and up), each loaded by a wrk of its own
#                   (64 connections over the sessions, started together); the summed rate exact,
#                   then with VELLGARD_REFRESH_INTERVAL=PT5S and VELLGARD_SESSION_CACHE=64MiB
#   --metrics       afterwards, three alternating pairs of accept-many runs at 64 connections on
#                   one system: the metrics listener off, then on (VELLGARD_METRICS_ADDR) and
#                   scraped every second; prints the rate ratio (on / off) of each pair
#   --paced N       instead of the scenarios: N rounds on one system of the two paced rows
#                   (store-paced, then paced): quick to repeat, old and new builds alternating
#   --timeline FILE the service writes the timeline of each accepted request to FILE
#                   (VELLGARD_BENCH_TIMELINE: builds configured with VELLGARD_BENCHMARKS); at the
#                   end bench/timeline_split.py prints where the time from the last byte read to
#                   the answer written went, per part (best with --paced)
#   --signing       afterwards, three rounds of accept-many at 64 connections on one system with
#                   tokens signed HS256, then EdDSA, then ES256 (VELLGARD_SIGNING_KEYS); prints the
#                   rate ratio of each asymmetric row to the HS256 row of its round, and their means
#
# Columns: unexpected = answers other than 200 (401 for deny) plus socket errors; cpu_s/1k = the
# service's CPU seconds per 1,000 requests; peak_MiB = its peak resident memory during the row;
# conflicts = "Could not update session atime" warnings logged; others = cores used meanwhile by
# processes outside the benchmark (above ~0.1 the row is skewed: run it again).
#
# Scenarios (wrk -t1, 64 and 256 connections each):
#   accept-many  the cookie rotates over all live sessions: every refresh should succeed
#   accept-one   one session: concurrent refreshes race and most log the conflict warning
#   deny         no cookie: 401 at once, no NATS traffic
#   store-paced  the store alone at the paced load: vellgard-bench-store, a NATS-only client, does
#                a direct get and the conditional update per operation, 64 in flight, each
#                pausing 10 ms after its operation; p50/p99 of the get (cpu_s/1k: nats-server's)
#   paced        accept-many at 64 connections, each waiting 10 ms after every answer: the same
#                offered load for every build, so its cpu_s/1k and p99 compare builds with
#                little regard to the machine's speed of the moment, and its p99 with store-paced's
# SVC_CPUS=LIST (a CPU list such as 0,1) runs the service on those CPUs only and nats-server, wrk
# and the NATS-only client on the others, as the shared harness does.
# Needs root (unshare), nats-server and wrk (apt-get install nats-server wrk).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
DURATION=10
SESSIONS=1000
LARGE=0
CLUSTER=0
INTERVAL=0
CACHE=0
REPLICAS=0
METRICS=0
SIGNING=0
PACED=0
TIMELINE=
ARGS=("$@") # given again to the run inside the namespace
while (($#)); do
	case $1 in
	--build) BUILD=$(readlink -f "$2"); shift 2 ;;
	--duration) DURATION=$2; shift 2 ;;
	--sessions) SESSIONS=$2; shift 2 ;;
	--large) LARGE=1; shift ;;
	--cluster) CLUSTER=1; shift ;;
	--interval) INTERVAL=1; shift ;;
	--cache) CACHE=1; shift ;;
	--replicas) REPLICAS=1; shift ;;
	--metrics) METRICS=1; shift ;;
	--signing) SIGNING=1; shift ;;
	--paced) PACED=$2; shift 2 ;;
	--timeline) TIMELINE=$(readlink -f "$2"); shift 2 ;;
	-h | --help) sed -n '2,66p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
	*) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
	esac
done

# Outside the namespace: check the tools, build, then run this script again inside one.
if [ -z "${VELLGARD_BENCH_INSIDE:-}" ]; then
	[ "$(id -u)" = 0 ] || { echo "bench/run.sh needs root for its network namespace" >&2; exit 1; }
	for tool in nats-server wrk unshare; do
		command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install nats-server wrk)" >&2; exit 1; }
	done
	if [ ! -x "$BUILD/bin/vellgard-bench-seed" ]; then
		cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELLGARD_BENCHMARKS=ON -DVELLGARD_TESTS=OFF >/dev/null
	fi
	cmake --build "$BUILD" -j2 --target vellgard vellgard-session vellgard-bench-seed vellgard-bench-store >/dev/null
	# bounded: the whole run takes a few minutes
	VELLGARD_BENCH_INSIDE=1 exec timeout -k 5 900 unshare -n bash "$0" "${ARGS[@]}"
fi

BIN=$BUILD/bin
URL=nats://127.0.0.1:4222
TCK=$(getconf CLK_TCK)
BASE=/dev/shm
[ -w "$BASE" ] || BASE=${TMPDIR:-/tmp}
W=$(mktemp -d "$BASE/vellgard-bench.XXXXXX")
NATS_PID= # one pid, or three for the cluster
SVC_PID=
ROWS=()
# Pinning: with SVC_CPUS, the service on those CPUs, everything else on the rest.
PIN_SVC=() PIN_REST=()
if [ -n "${SVC_CPUS:-}" ]; then
	REST_CPUS=$(python3 -c 'import os, sys
svc = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-"); svc.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - svc)))' "$SVC_CPUS")
	[ -n "$REST_CPUS" ] || { echo "SVC_CPUS leaves no CPU for the rest" >&2; exit 1; }
	PIN_SVC=(taskset -c "$SVC_CPUS") PIN_REST=(taskset -c "$REST_CPUS")
fi

stop_service() {
	[ -n "$SVC_PID" ] || return 0
	kill "$SVC_PID" 2>/dev/null || true
	wait "$SVC_PID" 2>/dev/null || true
	SVC_PID=
}

stop() {
	local p
	stop_service
	for p in $NATS_PID; do
		kill "$p" 2>/dev/null || true
		wait "$p" 2>/dev/null || true
	done
	NATS_PID=
	return 0
}
trap 'stop; rm -rf "$W"' EXIT
trap 'exit 143' TERM INT

ip link set lo up
# wrk's arguments for the scenarios on the service (accept-many's take the session count after them)
ACCEPT_MANY=(-s "$ROOT/bench/wrk/rotate.lua" http://127.0.0.1:3000/ --)
ACCEPT_ONE=(-s "$ROOT/bench/wrk/summary.lua" -H 'Cookie: taliro-pmx-session=sess-00000' http://127.0.0.1:3000/)
DENY=(-s "$ROOT/bench/wrk/summary.lua" http://127.0.0.1:3000/)
# the service's configuration, the same in every run
printf 'auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: secret\n' >"$W/config.yml"

wait_port() {
	local i
	for ((i = 0; i < 100; i++)); do
		(: </dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
		sleep 0.1
	done
	echo "nothing listens on port $1" >&2
	return 1
}

# user+system clock ticks of processes, all their threads included
ticks() {
	local p sum=0
	for p in "$@"; do sum=$((sum + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$p"/stat))); done
	echo "$sum"
}
# busy clock ticks of the whole machine
busy() { awk '/^cpu / { print $2 + $3 + $4 }' /proc/stat; }

# nats-server with a fresh file store, the bucket with N live sessions, then the service
start_system() {
	rm -rf "$W/js"
	"${PIN_REST[@]}" nats-server -js -a 127.0.0.1 -p 4222 -sd "$W/js" >"$W/nats.log" 2>&1 &
	NATS_PID=$!
	wait_port 4222
	"$BUILD/bin/vellgard-session" --server "$URL" init >/dev/null
	"$BIN/vellgard-bench-seed" "$URL" "$1" >/dev/null
	start_service "$1"
}

start_service() { # sessions [environment...]
	local sessions=$1
	shift
	"${PIN_SVC[@]}" env ${TIMELINE:+VELLGARD_BENCH_TIMELINE="$TIMELINE"} "$@" "$BIN/vellgard" -c "$W/config.yml" >"$W/service.log" 2>&1 &
	SVC_PID=$!
	wait_port 3000
	"${PIN_REST[@]}" wrk -t1 -c64 -d2s "${ACCEPT_MANY[@]}" "$sessions" >/dev/null # warm-up
}

restart_service() { # [environment...]: a fresh service on the same store, with the live sessions
	stop_service
	start_service "$SESSIONS" "$@"
}

# Three nodes (client ports 4222-4224) with the bucket on all of them, filled with N sessions;
# the service connects to node 1.
start_cluster() {
	local n i
	for n in 1 2 3; do
		mkdir -p "$W/js$n"
		cat >"$W/n$n.conf" <<EOF
server_name: n$n
listen: 127.0.0.1:$((4221 + n))
jetstream { store_dir: "$W/js$n" }
cluster {
  name: bench
  listen: 127.0.0.1:$((6221 + n))
  routes: [nats-route://127.0.0.1:6222, nats-route://127.0.0.1:6223, nats-route://127.0.0.1:6224]
}
EOF
		nats-server -c "$W/n$n.conf" >"$W/nats$n.log" 2>&1 &
		NATS_PID="$NATS_PID $!"
	done
	for n in 1 2 3; do wait_port $((4221 + n)); done
	for ((i = 0; i < 60; i++)); do # until the cluster has elected its leaders
		"$BUILD/bin/vellgard-session" --server "$URL" init --replicas 3 >/dev/null 2>&1 && break
		sleep 0.5
	done
	"$BIN/vellgard-bench-seed" "$URL" "$1" >/dev/null
}

# the refreshes that lost their revision check so far
conflicts() { grep -c 'Could not update session atime' "$W/service.log" || true; }

# measured COMMAND...: runs it timed, its output in $W/run.out; sets SVC_TICKS and NATS_TICKS (the
# service's and nats-server's clock ticks meanwhile) and OTHERS (cores used meanwhile by processes
# outside this benchmark: a figure taken under such load is skewed)
SVC_TICKS= NATS_TICKS= OTHERS=
measured() {
	local t0 n0 b0 status=0
	t0=$(ticks "$SVC_PID")
	n0=$(ticks $NATS_PID)
	b0=$(busy)
	{ TIMEFORMAT='%U %S'; time "$@" >"$W/run.out"; } 2>"$W/run.time" || status=$?
	SVC_TICKS=$(($(ticks "$SVC_PID") - t0))
	NATS_TICKS=$(($(ticks $NATS_PID) - n0))
	OTHERS=$(awk -v b=$(($(busy) - b0)) -v s="$SVC_TICKS" -v n="$NATS_TICKS" -v tck="$TCK" -v d="$DURATION" \
		'{ o = (b - s - n) / tck - $1 - $2; printf "%.2f", (o < 0 ? 0 : o) / d }' "$W/run.time")
	return "$status"
}

# row NAME CONNECTIONS EXPECTED(200|401) wrk-args...
row() {
	local name=$1 c=$2 expect=$3
	shift 3
	local warn0 warn1 out
	echo 5 >/proc/"$SVC_PID"/clear_refs 2>/dev/null || true # restart the peak-memory count
	warn0=$(conflicts)
	{ measured "${PIN_REST[@]}" wrk -t1 -c"$c" -d"${DURATION}s" --timeout 5s "$@" && out=$(grep '^RESULT' "$W/run.out"); } ||
		{ echo "wrk failed in $name" >&2; return 1; }
	sleep 0.5 # let the last refreshes finish
	warn1=$(conflicts)
	local hwm
	hwm=$(awk '/VmHWM/ { print $2 }' /proc/"$SVC_PID"/status)
	ROWS+=("$(awk -v name="$name" -v c="$c" -v expect="$expect" -v ticks="$SVC_TICKS" -v tck="$TCK" \
		-v hwm="$hwm" -v warn=$((warn1 - warn0)) -v others="$OTHERS" '{
		for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
		# wrk counts every status outside 2xx; a deny run expects nothing but 401
		bad = (expect == 401 ? v["requests"] - v["non2xx"] : v["non2xx"]) + v["sockerr"]
		printf "%-16s %5d %9.0f %8.2f %8.2f %10d %9.3f %8.1f %9d %7s\n", name, c, v["rps"], v["p50_us"] / 1000,
			v["p99_us"] / 1000, bad, ticks / tck / v["requests"] * 1000, hwm / 1024, warn, others
	}' <<<"$out")")
}

# store_row NAME: the store alone at the paced load (64 in flight, 10 ms pause), the service idle;
# cpu_s/1k is nats-server's, unexpected the failed gets and updates
store_row() {
	local name=$1 out
	{ measured "${PIN_REST[@]}" "$BIN/vellgard-bench-store" "$URL" 64 "$DURATION" 10 "$SESSIONS" &&
		out=$(grep '^RESULT' "$W/run.out"); } || { echo "vellgard-bench-store failed in $name" >&2; return 1; }
	ROWS+=("$(awk -v name="$name" -v nt="$NATS_TICKS" -v tck="$TCK" -v others="$OTHERS" '{
		for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
		printf "%-16s %5d %9.0f %8.2f %8.2f %10d %9.3f %8s %9d %7s\n", name, 64, v["rps"], v["p50_us"] / 1000,
			v["p99_us"] / 1000, v["errors"], nt / tck / v["requests"] * 1000, "-", 0, others
	}' <<<"$out")")
}

paced_rows() { # the store alone, then the service, at the same paced load
	store_row store-paced
	PACE_MS=10 row paced 64 200 "${ACCEPT_MANY[@]}" "$SESSIONS"
}

accept_many() { # name connections sessions
	row "$1" "$2" 200 "${ACCEPT_MANY[@]}" "$3"
}

scenarios() { # suffix sessions
	local c
	for c in 64 256; do
		accept_many "accept-many$1" "$c" "$2"
	done
}

# interval_row NAME INTERVAL wrk-args...: 64 connections; rate, nats-server's CPU per check and the
# lost writes per second
INTERVAL_ROWS=()
interval_row() {
	local name=$1 interval=$2
	shift 2
	local n0 n1 warn0 warn1 out
	warn0=$(conflicts)
	n0=$(ticks $NATS_PID)
	out=$("${PIN_REST[@]}" wrk -t1 -c64 -d"${DURATION}s" --timeout 5s "$@" | grep '^RESULT') || { echo "wrk failed in $name" >&2; return 1; }
	n1=$(ticks $NATS_PID)
	sleep 0.5 # let the last refreshes finish
	warn1=$(conflicts)
	INTERVAL_ROWS+=("$(awk -v name="$name" -v iv="$interval" -v nt=$((n1 - n0)) -v tck="$TCK" -v d="$DURATION" \
		-v warn=$((warn1 - warn0)) '{
		for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
		printf "%-12s %-9s %9.0f %8.2f %8.2f %10d %14.1f %10.0f\n", name, iv, v["rps"], v["p50_us"] / 1000,
			v["p99_us"] / 1000, (name == "deny" ? v["requests"] - v["non2xx"] : v["non2xx"]) + v["sockerr"],
			nt / tck / v["requests"] * 1e6, warn / d
	}' <<<"$out")")
}

# revocations NAME [environment...]: the service with these variables, accept-many load at 64
# connections meanwhile, and bench/revocation.py's figures
REVOCATIONS=()
revocations() {
	local name=$1
	shift
	restart_service "$@"
	"${PIN_REST[@]}" wrk -t1 -c64 -d120s "${ACCEPT_MANY[@]}" "$SESSIONS" >/dev/null &
	local load=$!
	REVOCATIONS+=("$name" "$("${PIN_REST[@]}" python3 "$ROOT/bench/revocation.py" --count 1000)")
	kill "$load" 2>/dev/null
	wait "$load" 2>/dev/null || true
}

# replica_row MODE COUNT [environment...]: COUNT replicas of the service on the cluster, each
# loaded by its own wrk at once; the summed rate
REPLICA_ROWS=()
replica_row() {
	local mode=$1 count=$2 r pids=() loads=()
	shift 2
	for ((r = 1; r <= count; r++)); do
		taskset -c "$((2 * r - 2)),$((2 * r - 1))" env VELLGARD_LISTEN=127.0.0.1:$((3000 + r)) \
			NATS_URL=nats://127.0.0.1:$((4221 + r)) "$@" "$BIN/vellgard" -c "$W/config.yml" >"$W/replica$r.log" 2>&1 &
		pids+=($!)
	done
	for ((r = 1; r <= count; r++)); do
		wait_port $((3000 + r))
		taskset -c 6-14 wrk -t1 -c64 -d2s -s "$ROOT/bench/wrk/rotate.lua" http://127.0.0.1:$((3000 + r))/ -- "$SESSIONS" >/dev/null
	done
	for ((r = 1; r <= count; r++)); do
		taskset -c 6-14 wrk -t1 -c64 -d"${DURATION}s" --timeout 5s -s "$ROOT/bench/wrk/rotate.lua" \
			http://127.0.0.1:$((3000 + r))/ -- "$SESSIONS" >"$W/load$r.out" 2>&1 &
		loads+=($!)
	done
	for r in "${loads[@]}"; do wait "$r" || true; done
	for r in "${pids[@]}"; do kill "$r" 2>/dev/null || true; wait "$r" 2>/dev/null || true; done
	REPLICA_ROWS+=("$(cat "$W"/load*.out | awk -v mode="$mode" -v count="$count" '/^RESULT/ {
		for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
		rps += v["rps"]; bad += v["non2xx"] + v["sockerr"] }
		END { printf "%-10s %8d %10.0f %12.0f %10d\n", mode, count, rps, rps / count, bad }')")
	rm -f "$W"/load*.out
}

# rate_ratio FORMAT ROW ROW: the second row's rate over the first's
rate_ratio() { awk -v f="$1" -v a="$2" -v b="$3" 'BEGIN { split(a, x, " +"); split(b, y, " +"); printf f, y[3] / x[3] }'; }
# mean FORMAT VALUE...
mean() {
	local format=$1
	shift
	printf '%s\n' "$@" | awk -v f="$format" '{ s += $1 } END { printf f, s / NR }'
}

RATIOS=()
if ((REPLICAS)); then
	start_cluster "$SESSIONS"
	for p in $NATS_PID; do taskset -a -p -c 6-14 "$p" >/dev/null; done
	for count in 1 2 3; do
		replica_row exact "$count"
		replica_row cache "$count" VELLGARD_REFRESH_INTERVAL=PT5S VELLGARD_SESSION_CACHE=64MiB
	done
	stop
elif ((CACHE)); then
	start_system "$SESSIONS"
	for round in 1 2; do
		for mode in exact interval cache; do
			case $mode in
			exact) restart_service ;;
			interval) restart_service VELLGARD_REFRESH_INTERVAL=PT5S ;;
			cache) restart_service VELLGARD_REFRESH_INTERVAL=PT5S VELLGARD_SESSION_CACHE=64MiB ;;
			esac
			interval_row accept-one "$mode" "${ACCEPT_ONE[@]}"
			interval_row accept-many "$mode" "${ACCEPT_MANY[@]}" "$SESSIONS"
			interval_row deny "$mode" "${DENY[@]}"
		done
	done
	revocations exact
	revocations cache VELLGARD_REFRESH_INTERVAL=PT5S VELLGARD_SESSION_CACHE=64MiB
	stop
elif ((INTERVAL)); then
	start_system "$SESSIONS"
	# Alternating service runs on the same store cancel the machine's drift between the two.
	for pair in 1 2; do
		for interval in unset PT5S; do
			if [ "$interval" = unset ]; then restart_service; else restart_service VELLGARD_REFRESH_INTERVAL=$interval; fi
			interval_row accept-one "$interval" "${ACCEPT_ONE[@]}"
			interval_row accept-many "$interval" "${ACCEPT_MANY[@]}" "$SESSIONS"
		done
	done
	stop
elif ((PACED)); then
	start_system "$SESSIONS"
	for ((round = 0; round < PACED; round++)); do paced_rows; done
	stop
elif ((CLUSTER)); then
	start_system "$SESSIONS"
	accept_many "one-server" 64 "$SESSIONS"
	stop
	start_cluster "$SESSIONS"
	LEADER=$("$BUILD/bin/vellgard-session" --server "$URL" info | awk '$1 == "stream_leader" { print $2 }')
	# Alternating service runs on the same cluster cancel the machine's drift between the paths.
	for pair in 1 2; do
		restart_service
		accept_many "r3-leader" 64 "$SESSIONS"
		restart_service VELLGARD_BENCH_DIRECT_GET=1
		accept_many "r3-direct" 64 "$SESSIONS"
		RATIOS+=("$(rate_ratio %.2f "${ROWS[-2]}" "${ROWS[-1]}")")
	done
	stop
else
	start_system "$SESSIONS"
	scenarios "" "$SESSIONS"
	for c in 64 256; do
		row accept-one "$c" 200 "${ACCEPT_ONE[@]}"
	done
	for c in 64 256; do
		row deny "$c" 401 "${DENY[@]}"
	done
	paced_rows
	stop
fi
METRIC_PAIRS=()
if ((METRICS)); then
	start_system "$SESSIONS"
	# Alternating service runs on the same store cancel the machine's drift between the two.
	for pair in 1 2 3; do
		restart_service
		accept_many "metrics-off" 64 "$SESSIONS"
		restart_service VELLGARD_METRICS_ADDR=127.0.0.1:9464
		(while curl -s -o /dev/null http://127.0.0.1:9464/metrics; do sleep 1; done) &
		scraper=$!
		accept_many "metrics-on" 64 "$SESSIONS"
		kill "$scraper" 2>/dev/null
		wait "$scraper" 2>/dev/null || true
		METRIC_PAIRS+=("$(rate_ratio %.3f "${ROWS[-2]}" "${ROWS[-1]}")")
	done
	stop
fi
SIGNING_RATIOS=()
if ((SIGNING)); then
	openssl genpkey -algorithm ed25519 -out "$W/ed25519.pem" 2>/dev/null
	openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/p256.pem" 2>/dev/null
	start_system "$SESSIONS"
	# Alternating service runs on the same store cancel the machine's drift between the three.
	for round in 1 2 3; do
		restart_service
		accept_many "hs256" 64 "$SESSIONS"
		restart_service VELLGARD_SIGNING_KEYS="$W/ed25519.pem"
		accept_many "eddsa" 64 "$SESSIONS"
		restart_service VELLGARD_SIGNING_KEYS="$W/p256.pem"
		accept_many "es256" 64 "$SESSIONS"
		SIGNING_RATIOS+=("$(rate_ratio %.2f "${ROWS[-3]}" "${ROWS[-2]}")/$(rate_ratio %.2f "${ROWS[-3]}" "${ROWS[-1]}")")
	done
	stop
fi
PAIRS=()
if ((LARGE)); then
	start_system 100000
	scenarios "-100k" 100000
	stop
	# Alternating fresh systems cancel the machine's drift between the two sizes.
	for pair in 1 2 3; do
		for sessions in 1000 100000; do
			start_system "$sessions"
			accept_many "pair$pair-$((sessions / 1000))k" 64 "$sessions"
			stop
		done
		PAIRS+=("$(rate_ratio %.2f "${ROWS[-2]}" "${ROWS[-1]}")")
	done
fi

echo "vellgard $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?'); sessions $SESSIONS;" \
	"wrk -t1 -d${DURATION}s; $(nproc) cores${SVC_CPUS:+; service on CPUs $SVC_CPUS}"
printf "%-16s %5s %9s %8s %8s %10s %9s %8s %9s %7s\n" scenario conns req/s p50_ms p99_ms unexpected \
	cpu_s/1k peak_MiB conflicts others
printf '%s\n' "${ROWS[@]}"
if ((${#INTERVAL_ROWS[@]})); then
	echo "refresh interval, 64 connections; nats_us/check = nats-server's CPU microseconds per check, lost/s = refreshes that lost their revision check"
	printf "%-12s %-9s %9s %8s %8s %10s %14s %10s\n" scenario interval req/s p50_ms p99_ms unexpected nats_us/check lost/s
	printf '%s\n' "${INTERVAL_ROWS[@]}"
fi
if ((${#REPLICA_ROWS[@]})); then
	echo "replicas on a three-node cluster (bucket on 3 nodes), each on 2 CPUs and loaded by its own wrk at 64 connections"
	printf "%-10s %8s %10s %12s %10s\n" mode replicas req/s req/s/replica unexpected
	printf '%s\n' "${REPLICA_ROWS[@]}"
fi
for ((i = 0; i < ${#REVOCATIONS[@]}; i += 2)); do
	echo "revocation latency, ${REVOCATIONS[i]}: from the write's acknowledgement to the first 401, under accept-many load at 64 connections"
	printf '%s\n' "${REVOCATIONS[i + 1]}"
done
if ((${#RATIOS[@]})); then
	echo "three nodes, stream leader ${LEADER:-?}, service on n1; rate by direct get / rate through the leader," \
		"per pair: ${RATIOS[*]}"
fi
if ((${#PAIRS[@]})); then
	echo "rate with 100,000 sessions / rate with 1,000, per pair at 64 connections: ${PAIRS[*]}" \
		"(mean $(mean %.2f "${PAIRS[@]}"))"
fi
if ((${#METRIC_PAIRS[@]})); then
	echo "rate with the metrics listener on and scraped / off, per pair at 64 connections: ${METRIC_PAIRS[*]}" \
		"(mean $(mean %.3f "${METRIC_PAIRS[@]}"))"
fi
if ((${#SIGNING_RATIOS[@]})); then
	echo "rate with EdDSA / HS256 and ES256 / HS256 tokens, per round at 64 connections: ${SIGNING_RATIOS[*]}" \
		"(means $(mean %.2f "${SIGNING_RATIOS[@]%/*}")/$(mean %.2f "${SIGNING_RATIOS[@]#*/}"))"
fi
if [ -n "$TIMELINE" ]; then
	stop
	python3 "$ROOT/bench/timeline_split.py" "$TIMELINE"
fi
