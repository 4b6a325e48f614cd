#!/usr/bin/env bash
# Benchmarks the extension as a service with dnsperf, side by side in one run:
#   extension    DuskwayProvider's UDP listener (Strict, one Tor upstream): each
#                query goes as DNS over TCP through a Tor stream to the DNS server
#                (dns.duskway.test, which the exits resolve to 127.0.0.1)
#   tor-dnsport  tor's own DNSPort: a separate tor client on the same network,
#                each query a RESOLVE through an exit, which asks the DNS server
#   raw-tor      the minimal SOCKS client (duskway_stub_client --socks) through a
#                tor client of its own configured as the extension's is: each
#                query a fresh stream to the same DNS server, the handshake,
#                the CONNECT and the query in one write; what the extension is
#                held to at 1 in flight
#   direct       the scripted DNS server itself, over UDP: the floor
# Each path is asked by these clients at each level of queries in flight:
#   fresh        a new socket for every query, as stub resolvers take a fresh
#                source port per lookup (duskway_stub_client; on raw-tor, a new
#                stream per query is the client itself)
#   kept         the same stub client, each socket kept for the next query once
#                answered (1 in flight only; not on raw-tor): what a fresh socket
#                costs, with the client's pacing the same
#   per-query    dnsperf with one socket per query in flight (not on raw-tor)
#   16-sockets   dnsperf with 16 sockets (only above 16 in flight; not on raw-tor)
# All inside a network namespace of its own with only loopback; builds without
# sanitizers; runs as root, the clients as the user nobody. Prints one table of
# answers and one of what each path's processes spent on them: CPU seconds per
# 1,000 answers and context switches per answer, of the path's own processes
# (the extension without its tor, tor's DNSPort client, the minimal SOCKS
# client's own process, the DNS server's process) and, for the extension and
# raw-tor, of their tor apart.
#   scripts/bench-service [--rounds N] [--seconds S] [--concurrency 1,16,64] [--paths extension,tor-dnsport,raw-tor,direct]
#                         [--max-sockets N] [--quickack] [--keep]
# --max-sockets caps dnsperf's sockets per query in flight; --quickack turns
# the loopback's delayed acknowledgements off in the namespace before anything
# starts, so that tor's waits for them (its relay connections set no
# TCP_NODELAY) do not hide the extension's own cost; --keep leaves the run's
# folder (the clients' outputs, the logs) in /tmp.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/service.sh"

rounds=2
seconds=6
concurrency=1,16,64
path_list=extension,tor-dnsport,direct
keep=0
max_sockets=0
quickack=0
arguments=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --concurrency) concurrency=$2; shift 2 ;;
        --paths) path_list=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --max-sockets) max_sockets=$2; shift 2 ;;
        --quickack) quickack=1; shift ;;
        *) echo "usage: $0 [--rounds N] [--seconds S] [--concurrency 1,16,64] [--paths extension,tor-dnsport,raw-tor,direct]" \
               "[--max-sockets N] [--quickack] [--keep]" >&2
           exit 2 ;;
    esac
done
[[ "$rounds" =~ ^[1-9][0-9]?$ && "$seconds" =~ ^[1-9][0-9]?$ && "$max_sockets" =~ ^[0-9]{1,4}$ &&
   "$concurrency" =~ ^[1-9][0-9]{0,3}(,[1-9][0-9]{0,3})*$ ]] ||
    { echo "$0: --rounds and --seconds take 1 to 99, --max-sockets 0 to 9999, --concurrency a list of numbers" >&2; exit 2; }
IFS=, read -r -a levels <<<"$concurrency"
IFS=, read -r -a paths <<<"$path_list"
for path in "${paths[@]}"; do
    case "$path" in
        extension | tor-dnsport | raw-tor | direct) ;;
        *) echo "$0: unknown path $path (extension, tor-dnsport, raw-tor, direct)" >&2; exit 2 ;;
    esac
done

extension_port=5353
dnsport_port=5354
# Queries a query file holds: more than the fastest path sends in a batch is not needed.
file_queries=100000
timeout=5
# The fixed socket count dnsperf is also run with, above as many in flight.
fixed_sockets=16
stub_client=${DUSKWAY_BENCH_STUB_CLIENT:-$service_build_dir/bench/duskway_stub_client}

finish() {
    local status=$?
    trap - EXIT INT TERM
    service_stop_all
    if [ "$status" -ne 0 ] && [ -n "${service_work:-}" ]; then
        echo "bench-service failed; its logs stay in $service_work" >&2
    elif [ "$keep" = 1 ] && [ -n "${service_work:-}" ]; then
        echo "the run's outputs and logs stay in $service_work" >&2
    elif [ -n "${service_work:-}" ]; then
        rm -rf "$service_work"
    fi
    exit "$status"
}

# Starts a tor client of the benchmark's own, joined to the loopback network
# only, with the further torrc lines given, and waits until the command `ready`
# succeeds. Sets started_tor_pid.
start_path_tor() {  # folder name ready torrc-line...
    local folder=$1 name=$2 ready=$3
    shift 3
    mkdir -m 0700 "$folder" "$folder/data"
    {
        cat "$service_tornet/client-options"
        echo "DataDirectory $folder/data"
        printf '%s\n' "$@"
        echo "Log notice file $folder/notice.log"
        echo "__OwningControllerProcess $$"
    } >"$folder/torrc"
    tor --defaults-torrc /dev/null -f "$folder/torrc" --quiet &
    service_track $! "$name"
    started_tor_pid=$!
    local deadline=$((SECONDS + 120))
    until "$ready"; do
        service_alive "$started_tor_pid" || service_fail "the $name ended; its log: $folder/notice.log"
        [ "$SECONDS" -lt "$deadline" ] || service_fail "the $name did not answer after 120 s"
        sleep 0.5
    done
}

dnsport_answers() {
    service_as_client dig @127.0.0.1 -p "$dnsport_port" +tries=1 +time=2 +short "ready-$RANDOM.bench.duskway.test" A \
        2>/dev/null | grep -q .
}

# A tor client of its own with tor's DNSPort on 127.0.0.1.
start_dnsport_tor() {
    start_path_tor "$service_work/dnsport-tor" "tor (DNSPort)" dnsport_answers "SocksPort 0" \
        "DNSPort 127.0.0.1:$dnsport_port"
    dnsport_tor_pid=$started_tor_pid
}

raw_tor_answers() {
    local file=$service_work/queries/ready
    printf 'ready-%s.bench.duskway.test A\n' "$RANDOM" >"$file"
    chmod 0644 "$file"
    service_as_client "$stub_client" "${raw_tor_route[@]}" --file "$file" --concurrency 1 --seconds 1 --timeout 2 \
        2>/dev/null | grep -q '^> NOERROR '
}

# A tor client of its own for the minimal SOCKS client, with the options the
# extension gives its tor (a SOCKS socket in a folder, split circuits off, no
# relaying), the socket open to the client's user.
start_raw_tor() {
    local sockets=$service_work/raw-tor-socks
    mkdir -m 0755 "$sockets"
    raw_tor_route=(--socks "$sockets/socks.sock" --upstream "dns.duskway.test:$service_dns_port")
    start_path_tor "$service_work/raw-tor" "tor (raw SOCKS)" raw_tor_answers \
        "SocksPort unix:$sockets/socks.sock IPv6Traffic ExtendedErrors WorldWritable" "ClientOnly 1" "ConfluxEnabled 0"
    raw_tor_pid=$started_tor_pid
}

# The query file of one round and concurrency: names no path has asked before,
# the same file for every path (each path's queries reach the DNS server by its
# own route, so one path's queries fill no cache another path reads).
query_file() {  # round level client
    local file=$service_work/queries/r$1-c$2-$3
    if [ ! -f "$file" ]; then
        awk -v n="$file_queries" -v tag="r$1c$2$3" 'BEGIN { for (i = 1; i <= n; i++) printf "q%d-%s.bench.duskway.test A\n", i, tag }' >"$file"
        chmod 0644 "$file"
    fi
    echo "$file"
}

# The sockets a client uses at `level` in flight ("fresh": one per query).
sockets_for() {  # client level
    case "$1" in
        fresh) echo fresh ;;
        kept) echo "$2" ;;
        per-query) echo $((max_sockets > 0 && $2 > max_sockets ? max_sockets : $2)) ;;
        16-sockets) echo "$fixed_sockets" ;;
    esac
}

# The clients of a path at one level: the 16-socket run only where it differs;
# the minimal SOCKS client is a client of its own.
clients_at() {  # path level
    if [ "$1" = raw-tor ]; then
        echo fresh
    elif [ "$2" -gt "$fixed_sockets" ]; then
        echo fresh per-query 16-sockets
    elif [ "$2" = 1 ]; then
        echo fresh kept per-query
    else
        echo fresh per-query
    fi
}

port_of() {
    case "$1" in
        extension) echo "$extension_port" ;;
        tor-dnsport) echo "$dnsport_port" ;;
        direct) echo "$service_dns_port" ;;
    esac
}

# The processes a path runs on, as pids: "own" are the path's own processes,
# "tor" the tor client the extension starts or raw-tor's (none for the other
# paths, whose tor is their own process or which have none). The minimal SOCKS
# client ends with its batch: it reports what it spent itself.
path_processes() {  # path own|tor
    case "$1" in
        extension) descendants "$service_provider_pid" | while read -r pid; do
                       local comm
                       read -r comm <"/proc/$pid/comm" 2>/dev/null || continue
                       if [ "$2" = tor ] && [ "$comm" = tor ]; then echo "$pid"; fi
                       if [ "$2" = own ] && [ "$comm" != tor ]; then echo "$pid"; fi
                   done ;;
        tor-dnsport) if [ "$2" = own ]; then echo "$dnsport_tor_pid"; fi ;;
        raw-tor) if [ "$2" = tor ]; then echo "$raw_tor_pid"; fi ;;
        direct) if [ "$2" = own ]; then echo "$tornet_pid"; fi ;;
    esac
}

# A process and every process below it, by the parent each one names.
descendants() {  # pid
    awk -v root="$1" 'FNR == 1 { line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
                                  pid = FILENAME; gsub(/[^0-9]/, "", pid); parent[pid] = f[2] }
        END { keep[root] = 1; print root
              do { grew = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grew = 1; print p } } while (grew) }' \
        /proc/[0-9]*/stat 2>/dev/null
}

# CPU clock ticks (user and system, every thread, ended ones too) and context
# switches (voluntary and not, of the threads alive now) of the pids on
# standard input, as "ticks switches".
process_usage() {
    local pid ticks=0 switches=0 line fields
    while read -r pid; do
        [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || continue
        line=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        read -r -a fields <<<"${line##*) }"
        ticks=$((ticks + fields[11] + fields[12]))
        switches=$((switches + $(cat /proc/"$pid"/task/*/status 2>/dev/null |
            awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }')))
    done
    echo "$ticks $switches"
}

# "own-ticks own-switches tor-ticks tor-switches" of a path now.
path_usage() {  # path
    echo "$(path_processes "$1" own | process_usage) $(path_processes "$1" tor | process_usage)"
}

# One batch: `level` queries in flight for `seconds`, every answer's latency
# kept (dnsperf -v and the stub client print one line a query), and what the
# path's processes spent over it.
run_batch() {  # path client level file round
    local out=$service_work/results/$1-$2-c$3-r$5 sockets before after client="0 0" route
    sockets=$(sockets_for "$2" "$3")
    before=$(path_usage "$1")
    if [ "$2" = fresh ] || [ "$2" = kept ]; then
        if [ "$1" = raw-tor ]; then route=("${raw_tor_route[@]}"); else route=(--server 127.0.0.1 --port "$(port_of "$1")" --sockets "$2"); fi
        service_as_client "$stub_client" "${route[@]}" --file "$4" --concurrency "$3" \
            --seconds "$seconds" --timeout "$timeout" >"$out" 2>&1 || service_fail "the stub client failed on $1: $(tail -3 "$out")"
    else
        service_as_client dnsperf -s 127.0.0.1 -p "$(port_of "$1")" -d "$4" -c "$sockets" -q "$3" -l "$seconds" -n 1 \
            -t "$timeout" -v >"$out" 2>&1 || service_fail "dnsperf failed on $1: $(tail -3 "$out")"
    fi
    after=$(path_usage "$1")
    if [ "$1" = raw-tor ]; then
        client=$(awk -v hertz="$(getconf CLK_TCK)" '/^  Client CPU \(s\):/ { cpu = $4 } /^  Client switches:/ { n = $3 }
            END { print cpu * hertz, n + 0 }' "$out")
    fi
    echo "$before $after $client" | awk '{ print $5 - $1 + $9, $6 - $2 + $10, $7 - $3, $8 - $4 }' \
        >>"$service_work/results/$1-$2-c$3.usage"
    # Answers only: "> RCODE name type latency"; a timed-out query is "> T name type".
    awk '/^> / && NF == 5' "$out" >>"$service_work/results/$1-$2-c$3.answers"
    awk '/^  Queries sent:/ { s = $3 } /^  Queries lost:/ { l = $3 } /^  Run time \(s\):/ { t = $4 }
         END { print s, l, t }' "$out" >>"$service_work/results/$1-$2-c$3.totals"
    printf '   %-11s %-10s %4s in flight, round %s: %s\n' "$1" "$2" "$3" "$5" "$(awk '/^  Queries sent:/ { s = $3 }
        /^  Queries lost:/ { l = $3 } /^  Queries per second:/ { q = $4 }
        END { printf "%d sent, %d lost, %.0f queries/s by the client", s, l, q }' "$out")"
}

# One line of the table from a path's batches at one level: nearest-rank p50
# and p99 over every answer's latency; the rate is answers per second of
# dnsperf's run time, except at 1 in flight, where dnsperf's sender often
# oversleeps after an answer (its receiver counts the answer only after waking
# it), so there the rate is 1 / mean latency: what a client that asks again at
# once would get.
table_row() {  # path client level
    local answers=$service_work/results/$1-$2-c$3.answers totals=$service_work/results/$1-$2-c$3.totals
    sort -g -k5,5 "$answers" | awk -v path="$1" -v client="$2" -v sockets="$(sockets_for "$2" "$3")" -v level="$3" \
        -v totals="$totals" -v figures="$service_work/results/$1-$2-c$3.figures" '
        function rank(q,   r) { r = int(q * NR); if (r < q * NR) r++; return r < 1 ? 1 : r }
        { latency[NR] = $5; sum += $5; if ($2 != "NOERROR") errors++ }
        END {
            while ((getline line < totals) > 0) { split(line, f, " "); sent += f[1]; lost += f[2]; elapsed += f[3] }
            rate = 0
            if (level == 1 && sum > 0) rate = NR / sum
            else if (level != 1 && elapsed > 0) rate = NR / elapsed
            p50 = NR ? latency[rank(0.50)] * 1000 : 0
            p99 = NR ? latency[rank(0.99)] * 1000 : 0
            printf "| %-11s | %-10s | %7s | %9d | %7d | %9.0f | %8.2f | %8.2f | %6d | %6d |\n", path, client, sockets,
                level, sent, rate, p50, p99, lost, errors
            printf "%f %f %d\n", rate, p50, lost > figures
        }'
}

if [ "${DUSKWAY_SERVICE_NAMESPACE:-}" != 1 ]; then
    service_require_root
    echo "bench-service: the extension's UDP listener, tor's DNSPort and the DNS server itself, with dnsperf" >&2
    service_build >&2
    if [ -z "${DUSKWAY_BENCH_STUB_CLIENT:-}" ]; then
        cmake --build "$service_build_dir" --target duskway_stub_client >&2 | grep -v '^ninja: no work to do' >&2 || true
    fi
    [ -x "$stub_client" ] || service_fail "no stub client at $stub_client"
fi
service_enter_namespace "${arguments[@]}"
if [ "$quickack" = 1 ]; then service_loopback_quickack; fi
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
service_make_workdir
mkdir "$service_work/queries" "$service_work/results"
chmod 0755 "$service_work/queries"

{
    echo "starting the loopback Tor network..."
    service_start_tornet "$service_work/tornet"
    tornet_pid=${service_pids[-1]}
    if [[ " ${paths[*]} " == *" extension "* ]]; then
        echo "starting DuskwayProvider (Strict, Tor upstream dns.duskway.test:$service_dns_port)..."
        service_start_provider "$extension_port"
        service_write_preference true \
            "$(printf '{"routingMode": "strict", "torUpstreams": ["dns.duskway.test:%s"]}' "$service_dns_port")"
    fi
    if [[ " ${paths[*]} " == *" tor-dnsport "* ]]; then
        echo "starting a tor client of its own with DNSPort 127.0.0.1:$dnsport_port..."
        start_dnsport_tor
    fi
    if [[ " ${paths[*]} " == *" raw-tor "* ]]; then
        echo "starting a tor client of its own for the minimal SOCKS client..."
        start_raw_tor
    fi
    if [[ " ${paths[*]} " == *" extension "* ]]; then
        service_wait_for_log "DNS proxy provider started" 1 120
        service_wait_for_answer 127.0.0.1 "$extension_port" "ready-$RANDOM.bench.duskway.test" 60
    fi
    echo "running $rounds rounds of ${#paths[@]} paths at ${levels[*]} in flight, $seconds s a batch..."
    for ((round = 1; round <= rounds; round++)); do
        for level in "${levels[@]}"; do
            # The paths and clients take turns, in an order that moves by one each round.
            batches=()
            for path in "${paths[@]}"; do
                read -r -a clients <<<"$(clients_at "$path" "$level")"
                for client in "${clients[@]}"; do batches+=("$path $client"); done
            done
            for ((i = 0; i < ${#batches[@]}; i++)); do
                read -r path client <<<"${batches[$(((i + round - 1) % ${#batches[@]}))]}"
                run_batch "$path" "$client" "$level" "$(query_file "$round" "$level" "$client")" "$round"
                sleep 2  # lets the extension's UDP flows of the batch close
            done
        done
    done
} >&2

# One line of the table of costs: a path's batches at one level, per answer.
usage_row() {  # path client level
    local answers=$service_work/results/$1-$2-c$3.answers usage=$service_work/results/$1-$2-c$3.usage
    awk -v path="$1" -v client="$2" -v level="$3" -v hertz="$(getconf CLK_TCK)" \
        -v tor="$([ "$1" = extension ] || [ "$1" = raw-tor ] && echo 1 || echo 0)" '
        FNR == NR { answered++; next }
        { own += $1; ownSwitches += $2; torTicks += $3; torSwitches += $4 }
        END {
            per = answered > 0 ? 1000 / answered / hertz : 0
            each = answered > 0 ? 1 / answered : 0
            if (tor) printf "| %-11s | %-10s | %9d | %8d | %14.3f | %14.1f | %14.3f | %14.1f |\n", path, client, level,
                answered, own * per, ownSwitches * each, torTicks * per, torSwitches * each
            else printf "| %-11s | %-10s | %9d | %8d | %14.3f | %14.1f | %14s | %14s |\n", path, client, level,
                answered, own * per, ownSwitches * each, "-", "-"
        }' "$answers" "$usage"
}

# Calls `row` for every path and client at every level, in the tables' order.
every_row() {  # row
    local level path client clients
    for level in "${levels[@]}"; do
        for path in "${paths[@]}"; do
            read -r -a clients <<<"$(clients_at "$path" "$level")"
            for client in "${clients[@]}"; do "$1" "$path" "$client" "$level"; done
        done
    done
}

# What a client at one level got: "queries/s p50 lost" of its table row.
figures() { cat "$service_work/results/$1-$2-c$3.figures" 2>/dev/null; }  # path client level

# The comparisons the extension is held to, for every path that dnsperf asks: a
# fresh socket per query costs no more than a kept one at 1 in flight (the stub
# client's two ways, paced alike: tor's relays move cells on a timer, and a
# client that asks again the moment an answer lands, as the stub client does,
# meets a later tick than dnsperf, which sleeps between queries; dnsperf's one
# socket is shown beside them), and many
# client sockets serve as many queries as 16 do; and, with raw-tor, its latency
# against the minimal SOCKS client's, each asked with a fresh socket per query.
print_ratios() {
    local path level fresh kept fixed many few extension raw
    for path in "${paths[@]}"; do
        [ "$path" != raw-tor ] || continue
        for level in "${levels[@]}"; do
            if [ "$level" = 1 ]; then
                read -r _ fresh _ <<<"$(figures "$path" fresh 1)"
                read -r _ kept _ <<<"$(figures "$path" kept 1)"
                read -r _ fixed _ <<<"$(figures "$path" per-query 1)"
                awk -v path="$path" -v fresh="$fresh" -v kept="$kept" -v fixed="$fixed" 'BEGIN {
                    printf "%-11s    1 in flight: fresh-socket p50 %.2f ms - kept-socket p50 %.2f ms = %+.2f ms", path,
                        fresh, kept, fresh - kept
                    printf " (dnsperf, one socket: p50 %.2f ms)\n", fixed }'
            elif [ "$level" -gt "$fixed_sockets" ]; then
                read -r many _ _ <<<"$(figures "$path" per-query "$level")"
                read -r few _ _ <<<"$(figures "$path" 16-sockets "$level")"
                awk -v path="$path" -v level="$level" -v sockets="$(sockets_for per-query "$level")" -v many="$many" \
                    -v few="$few" -v fixed="$fixed_sockets" 'BEGIN {
                    printf "%-11s %4d in flight: queries/s over %d sockets / over %d sockets = %.0f / %.0f = %.2f\n",
                        path, level, sockets, fixed, many, few, (few > 0 ? many / few : 0) }'
            fi
        done
    done
    [[ " ${paths[*]} " == *" extension "* && " ${paths[*]} " == *" raw-tor "* ]] || return 0
    for level in "${levels[@]}"; do
        read -r _ extension _ <<<"$(figures extension fresh "$level")"
        read -r _ raw _ <<<"$(figures raw-tor fresh "$level")"
        awk -v level="$level" -v extension="$extension" -v raw="$raw" 'BEGIN {
            printf "extension  %4d in flight: p50 %.2f ms - raw-tor p50 %.2f ms = %+.2f ms\n", level, extension, raw,
                extension - raw }'
    done
}

echo
if [ "$quickack" = 1 ]; then
    echo "mode: quickack (the loopback's delayed acknowledgements are off in the benchmark's namespace)"
else
    echo "mode: default (the kernel's delayed acknowledgements on loopback; --quickack turns them off)"
fi
echo "DNS over UDP on loopback: $rounds rounds of $seconds s per path, client and level, A queries for names never asked before;"
echo "clients: fresh = a new socket per query (stub client), kept = the stub client keeping its socket for the next query,"
echo "per-query = dnsperf with a socket per query in flight, 16-sockets = dnsperf with $fixed_sockets sockets; lost = no answer within $timeout s"
echo
echo "| path        | client     | sockets | in flight | queries | queries/s | p50 (ms) | p99 (ms) |   lost | errors |"
echo "|-------------|------------|---------|-----------|---------|-----------|----------|----------|--------|--------|"
every_row table_row
echo
echo "What each path's processes spent per answer: CPU seconds per 1,000 answers and context switches per answer;"
echo "own = the path's own processes (the extension without its tor; tor's DNSPort client; the minimal SOCKS client's"
echo "process from its first query to its last answer, printing a line per query included; the DNS server's process),"
echo "tor = the tor client the extension starts, and raw-tor's"
echo
echo "| path        | client     | in flight |  answers | own CPU s/1000 | own switches/q | tor CPU s/1000 | tor switches/q |"
echo "|-------------|------------|-----------|----------|----------------|----------------|----------------|----------------|"
every_row usage_row
echo
print_ratios
