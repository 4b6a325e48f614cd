# Shell functions that scripts/demo and scripts/bench-service share: the build,
# a network namespace of their own with only loopback, the loopback Tor network,
# DuskwayProvider started from its bundle, the DNS-proxy preference, queries as
# an unprivileged user, and stopping every process they started.
# Sourced, not run; the caller sets `set -euo pipefail`.

service_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
service_build_dir=${DUSKWAY_SERVICE_BUILD:-$service_repo/build/demo}
service_bundle=$service_build_dir/DuskwayProvider/io.ombrix.duskway.dnsproxy.systemextension
service_program=$service_bundle/Contents/MacOS/DuskwayProvider
service_tornet_helper=$service_build_dir/tests/PlatformTor/duskway_tornet
# Queries run as nobody: the extension takes flows from its own user for its
# own traffic (its Tor client, its direct fallback) and never serves them.
service_client_uid=65534
service_client_gid=65534
# Started as root, the extension splits: its monitor keeps root, the extension
# itself runs as this user.
service_user=_duskway

# Processes started here, in start order, and what each is called.
service_pids=()
service_names=()
service_step_number=0

service_step() {
    service_step_number=$((service_step_number + 1))
    printf '\n== %d. %s\n' "$service_step_number" "$*"
}

service_say() { printf '   %s\n' "$*"; }

service_fail() {
    printf '\n%s: %s\n' "$(basename "$0")" "$*" >&2
    exit 1
}

service_require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$(basename "$0") must run as root: it makes a network namespace of its own (unshare -n)," >&2
        echo "starts the extension as root and sends its queries as the unprivileged user nobody (uid 65534)." >&2
        echo "Run it as: sudo $0" >&2
        exit 1
    fi
}

# Installs the Debian packages (and the further ones named) and builds the two
# programs the scripts run, without sanitizers, in their own build folder. Does
# nothing when all is there.
service_build() {  # [package...]
    "$service_repo/scripts/setup" "$@"
    if [ ! -f "$service_build_dir/build.ninja" ]; then
        # GCC 12 at -O2 reports a false array-bounds warning in the shared test servers.
        cmake -S "$service_repo" -B "$service_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DDUSKWAY_SANITIZE=OFF -DCMAKE_CXX_FLAGS=-Wno-error=array-bounds >/dev/null
    fi
    cmake --build "$service_build_dir" --target DuskwayProvider duskway_tornet \
        -j "${DUSKWAY_BUILD_JOBS:-$(nproc)}" | grep -v '^ninja: no work to do' || true
    [ -x "$service_program" ] || service_fail "the build did not make $service_program"
    [ -x "$service_tornet_helper" ] || service_fail "the build did not make $service_tornet_helper"
}

# Runs the calling script again inside new network, PID and mount namespaces:
# the only network there is loopback, so no process can reach anything outside,
# and when the script ends the kernel ends whatever it started.
service_enter_namespace() {
    if [ "$$" -eq 1 ] && [ "${DUSKWAY_SERVICE_NAMESPACE:-}" = 1 ]; then
        ip link set lo up
        return 0
    fi
    exec env DUSKWAY_SERVICE_NAMESPACE=1 unshare --net --pid --fork --kill-child --mount-proc "$0" "$@"
}

# A fresh folder for everything of this run: mode 0755 so that nobody can read
# what the queries need; the private parts get 0700 folders of their own.
service_make_workdir() {
    service_work=$(mktemp -d "/tmp/duskway-$(basename "$0").XXXXXX")
    chmod 0755 "$service_work"
}

service_track() {  # pid name
    service_pids+=("$1")
    service_names+=("$2")
}

service_alive() { kill -0 "$1" 2>/dev/null; }

# Sends SIGTERM and waits up to `seconds` for the process to end, then SIGKILL.
# Prints nothing; returns the process's exit status.
service_stop_pid() {  # pid seconds
    local pid=$1 seconds=$2 deadline status=0
    deadline=$((SECONDS + seconds))
    kill -TERM "$pid" 2>/dev/null || true
    while service_alive "$pid" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    service_alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || status=$?
    return "$status"
}

# Stops every tracked process, the last started first. Runs on exit, also after
# a failure or Ctrl-C.
service_stop_all() {
    local i
    for ((i = ${#service_pids[@]} - 1; i >= 0; i--)); do
        if service_alive "${service_pids[$i]}"; then
            service_stop_pid "${service_pids[$i]}" 30 || true
        fi
    done
    service_pids=()
    service_names=()
}

# The processes of this PID namespace other than the script and its subshells,
# as "pid name" lines (/proc shows only this namespace's processes).
service_other_processes() {
    local entry pid name
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" -eq 1 ] || [ "$pid" -eq "$BASHPID" ] && continue
        read -r name <"$entry/comm" 2>/dev/null && printf '%s %s\n' "$pid" "$name"
    done
    return 0
}

# Starts the loopback Tor network (three authorities, two exits) and its scripted
# DNS server, and waits until streams get through. Sets service_tornet (the
# folder with client-options, dns-port) and service_dns_port. Further arguments
# go to the helper.
service_start_tornet() {  # folder [helper option...]
    service_tornet=$1
    shift
    mkdir -m 0700 "$service_tornet"
    "$service_tornet_helper" "$service_tornet" "$@" >"$service_tornet.log" 2>&1 &
    service_track $! "loopback Tor network"
    local pid=$! deadline=$((SECONDS + 300))
    until grep -qx ready "$service_tornet.log"; do
        if ! service_alive "$pid"; then
            cat "$service_tornet.log" >&2
            service_fail "the loopback Tor network did not start"
        fi
        [ "$SECONDS" -lt "$deadline" ] || service_fail "the loopback Tor network was not ready after 300 s"
        sleep 0.5
    done
    service_dns_port=$(cat "$service_tornet/dns-port")
}

# The extension's service user, made as a system user (no home, no login) when
# the machine has none.
service_ensure_user() {
    if ! getent passwd "$service_user" >/dev/null; then
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$service_user"
        service_say "created the service user $service_user"
    fi
}

# Starts DuskwayProvider from its bundle with a private system root and state
# folder, listeners on 127.0.0.1 and ::1 at `port`, and the loopback network's
# client options for every tor it starts. It runs as root and drops to
# service_user itself: the system root must be readable by that user and the
# state folder its own. Sets service_system_root, service_provider_pid and
# service_provider_log.
service_start_provider() {  # port
    service_ensure_user
    service_system_root=$service_work/system-root
    mkdir -m 0755 "$service_system_root"
    mkdir -m 0700 "$service_work/state"
    chown "$service_user:" "$service_work/state"
    service_provider_log=$service_work/DuskwayProvider.log
    DUSKWAY_SYSTEM_ROOT=$service_system_root STATE_DIRECTORY=$service_work/state DUSKWAY_DNS_PORT=$1 \
        DUSKWAY_TOR_CLIENT_OPTIONS=$service_tornet/client-options \
        "$service_program" >"$service_provider_log" 2>&1 &
    service_provider_pid=$!
    service_track "$service_provider_pid" DuskwayProvider
    # Without the private network its tor would try the public one: make sure.
    service_wait_for_log "Tor clients join the private network" 1 20
    service_wait_for_log "System extension mode" 1 20
}

# Replaces the DNS-proxy preference atomically, as the host does: a temporary
# file in the same folder, flushed, renamed over the old one under the folder's
# lock. Root owns it and nobody else may write it, or the extension ignores it.
service_write_preference() {  # enabled(true|false) provider-configuration-json
    local file=$service_system_root/dns-proxy.json temporary
    temporary=$(mktemp "$service_system_root/.dns-proxy.json.XXXXXX")
    cat >"$temporary" <<JSON
{
  "version": 1,
  "enabled": $1,
  "localizedDescription": "Duskway",
  "providerProtocol": {
    "providerBundleIdentifier": "io.ombrix.duskway.dnsproxy",
    "providerConfiguration": $2
  }
}
JSON
    chown 0:0 "$temporary"
    chmod 0644 "$temporary"
    sync "$temporary"
    flock -w 5 "$service_system_root" mv -f "$temporary" "$file"
    sync "$service_system_root"
}

# How many lines of the extension's log match the extended regular expression.
service_log_count() { grep -cE "$1" "$service_provider_log" || true; }

# Waits until the extension's log holds `count` lines that match.
service_wait_for_log() {  # pattern count seconds
    local deadline=$((SECONDS + $3))
    until [ "$(service_log_count "$1")" -ge "$2" ]; do
        service_alive "$service_provider_pid" || service_fail "DuskwayProvider ended; its log: $service_provider_log"
        [ "$SECONDS" -lt "$deadline" ] || service_fail "no \"$1\" in the extension's log after $3 s ($service_provider_log)"
        sleep 0.2
    done
}

service_as_client() {
    setpriv --reuid="$service_client_uid" --regid="$service_client_gid" --clear-groups "$@"
}

# Asks until an answer with at least one record comes, at most `seconds`.
service_wait_for_answer() {  # server port name seconds
    local deadline=$((SECONDS + $4))
    until service_as_client dig @"$1" -p "$2" +tries=1 +time=2 +short "$3" A 2>/dev/null | grep -q .; do
        service_alive "$service_provider_pid" || service_fail "DuskwayProvider ended; its log: $service_provider_log"
        [ "$SECONDS" -lt "$deadline" ] || service_fail "no answer from $1 port $2 after $4 s"
        sleep 0.5
    done
}

# One field of /proc/<pid>/status.
service_status_field() { awk -v name="$2:" '$1 == name { print $2 }' "/proc/$1/status"; }

# What confines a process: its effective and bounding capabilities, no_new_privs
# and its seccomp mode (2: a filter), from /proc/<pid>/status.
service_confinement() {
    printf 'CapEff %s, CapBnd %s, NoNewPrivs %s, Seccomp %s' "$(service_status_field "$1" CapEff)" \
        "$(service_status_field "$1" CapBnd)" "$(service_status_field "$1" NoNewPrivs)" \
        "$(service_status_field "$1" Seccomp)"
}

# The names of a hexadecimal capability set (libcap's capsh), else the set itself.
service_capability_names() {
    if command -v capsh >/dev/null 2>&1; then
        capsh --decode="$1" | sed 's/^.*=//; s/,/, /g' | tr '[:lower:]' '[:upper:]'
    else
        printf '%s' "$1"
    fi
}

# --- benchmarks ---

# Turns the loopback's delayed acknowledgements off in this network namespace
# (quickack on every local route, IPv4 and IPv6), so that a lone cell of tor's
# relay connections is acknowledged at once instead of after about 40 ms.
# Only for a namespace of the benchmark's own, before anything starts there.
service_loopback_quickack() {
    local family route
    for family in -4 -6; do
        while IFS= read -r route; do
            [ -n "$route" ] || continue
            # shellcheck disable=SC2086  # the route's words, as ip printed them
            ip "$family" route change $route table local quickack 1 2>/dev/null ||
                { ip "$family" route del $route table local &&
                  ip "$family" route add $route table local quickack 1; } ||
                service_fail "cannot set quickack on the local route $route"
        done < <(ip "$family" route show table local type local)
    done
    [ "$(ip -4 route show table local type local | grep -vc quickack)" = 0 ] &&
        [ "$(ip -6 route show table local type local | grep -vc quickack)" = 0 ] ||
        service_fail "quickack is not on every local route"
}
