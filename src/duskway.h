/* The C interface of the Duskway resolver core. It must stay valid C.
 *
 * All integers in the records and parameters are in the platform's native
 * byte order; pointers and sizes are 64 bits wide. Every provider entry point
 * returns one of the DUSKWAY_CODE_* values, and each request's response
 * callback carries one of them too. */
#ifndef DUSKWAY_H
#define DUSKWAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes (int32_t) ------------------------------------------- */

#define DUSKWAY_CODE_OK 0
/* A null pointer or callback, a bad record field, text or upstream list, a
   query length outside 12 to 65,535 bytes, a bad health version or record
   length, or a resolver that could not be built from the configuration. */
#define DUSKWAY_CODE_INVALID_ARGUMENT 1
/* An unknown provider handle, or a cancel for a request that is not admitted. */
#define DUSKWAY_CODE_NOT_FOUND 2
/* The provider is closed. */
#define DUSKWAY_CODE_CLOSED 3
/* A limit is reached: 16 live providers, an exhausted counter, the request
   limit or the byte budget of a provider. */
#define DUSKWAY_CODE_BUSY 4
/* The request was cancelled, or was still pending when its provider shut down. */
#define DUSKWAY_CODE_CANCELLED 5
/* The exchange failed, the request's deadline passed, or the answer was longer
   than 65,535 bytes. */
#define DUSKWAY_CODE_FAILED 6
/* A request task, the provider's loop or its start-up faulted. */
#define DUSKWAY_CODE_INTERNAL 7
/* The run time or the provider thread could not be created, the thread ended
   without reporting its start, or a shutdown request could not be queued. */
#define DUSKWAY_CODE_RUNTIME_FAILURE 8

/* ---- Route codes of a response (uint32_t) ----------------------------- */

#define DUSKWAY_ROUTE_NONE 0
#define DUSKWAY_ROUTE_TOR 1
#define DUSKWAY_ROUTE_DIRECT 2

/* ---- Provider configuration record (88 bytes) ------------------------- */

#define DUSKWAY_PROVIDER_CONFIG_VERSION 1
#define DUSKWAY_POLICY_STRICT 0  /* Tor only */
#define DUSKWAY_POLICY_ENABLED 1 /* Tor, then direct */

/* Limits of the record's fields. */
#define DUSKWAY_MAX_TEXT_BYTES 8192 /* each text */
#define DUSKWAY_MAX_UPSTREAMS 32    /* entries of each upstream list */
#define DUSKWAY_MAX_REQUESTS 4096   /* max_requests, from 1 */
#define DUSKWAY_MIN_BYTES 12        /* max_bytes: at least one query's header */
#define DUSKWAY_MAX_BYTES 16777216  /* max_bytes */

/* Built by the caller and read only during duskway_provider_create. Each text
   is a pointer and a byte length: at most 8,192 bytes of UTF-8 without NUL and
   without a terminator; length 0 is the empty text and its pointer is not
   read. The lists hold one entry per line, split at "\n". */
typedef struct duskway_provider_config {
    uint32_t version;               /* 1 */
    uint32_t policy;                /* DUSKWAY_POLICY_STRICT or DUSKWAY_POLICY_ENABLED */
    uint64_t generation;            /* not 0; echoed in every response and health record */
    const uint8_t* state_directory; /* absolute path of the Tor state folder */
    uint64_t state_directory_len;
    const uint8_t* cache_directory; /* absolute, and not the state folder */
    uint64_t cache_directory_len;
    const uint8_t* tor_upstreams; /* 1 to 32 host[:port] entries */
    uint64_t tor_upstreams_len;
    const uint8_t* direct_upstreams; /* 0 to 32 numeric addresses, optionally
                                        after "udp://" or "tcp://"; none under
                                        the strict policy, at least one under
                                        the enabled policy */
    uint64_t direct_upstreams_len;
    uint32_t max_requests; /* 1 to 4,096 requests admitted at once */
    uint32_t max_bytes;    /* 12 to 16,777,216 query bytes admitted at once */
} duskway_provider_config;

/* ---- Provider health record (32 bytes) -------------------------------- */

#define DUSKWAY_PROVIDER_HEALTH_VERSION 1
#define DUSKWAY_HEALTH_UNAVAILABLE 0
#define DUSKWAY_HEALTH_STARTING 1
#define DUSKWAY_HEALTH_TOR_READY 2
#define DUSKWAY_HEALTH_STOPPED 3

/* Written by duskway_provider_health_snapshot. */
typedef struct duskway_provider_health {
    uint32_t version;     /* 1 */
    uint32_t size;        /* 32 */
    uint64_t generation;  /* that of the provider's configuration record */
    uint32_t state;       /* DUSKWAY_HEALTH_* */
    uint8_t reserved[12]; /* all zero */
} duskway_provider_health;

/* ---- Callbacks -------------------------------------------------------- */

/* Called exactly once for every admitted request, on the provider's own
   thread, possibly before duskway_provider_submit has returned. With code 0,
   wire holds the answer (12 to 65,535 bytes) and route is 1 or 2; with any
   other code, wire is NULL, wire_len 0 and route 0. The answer bytes belong
   to the core and are freed when the callback returns. The callback must
   return promptly and must not call any entry point of the core. */
typedef void (*duskway_response_callback)(uintptr_t context, uint64_t request, uint64_t generation, int32_t code,
                                          uint32_t route, const uint8_t* wire, size_t wire_len);

/* Called once per accepted shutdown, on the provider's thread, after every
   response callback of that provider: the last callback it ever makes. */
typedef void (*duskway_stopped_callback)(uintptr_t context);

/* ---- Provider entry points -------------------------------------------- */

/* Creates a provider and its thread "duskway-provider"; blocks until that
   thread has reported its start. Writes 0 to *out_handle once both pointers
   are known to be non-null, and the handle (from 1) on success. */
int32_t duskway_provider_create(const duskway_provider_config* config, uint64_t* out_handle);

/* Admits one DNS query; the bytes are copied. On DUSKWAY_CODE_OK the request
   id is written to *out_request and the callback follows exactly once; on any
   other result it is never called. */
int32_t duskway_provider_submit(uint64_t handle, const uint8_t* wire, size_t wire_len, uintptr_t context,
                                duskway_response_callback callback, uint64_t* out_request);

/* Asks a pending request to end; its callback then comes with
   DUSKWAY_CODE_CANCELLED unless it completes first. */
int32_t duskway_provider_cancel(uint64_t handle, uint64_t request);

/* Copies the 32-byte health record into *out; version must be 1 and out_len
   at least 32. Bytes beyond the first 32 are not touched. */
int32_t duskway_provider_health_snapshot(uint64_t handle, uint32_t version, duskway_provider_health* out,
                                         size_t out_len);

/* On DUSKWAY_CODE_OK the handle is unknown from then on, every admitted
   request still gets its response callback, and the stopped callback comes
   last. DUSKWAY_CODE_CLOSED and DUSKWAY_CODE_RUNTIME_FAILURE leave the handle
   registered and never call the stopped callback. */
int32_t duskway_provider_shutdown(uint64_t handle, uintptr_t context, duskway_stopped_callback callback);

/* ---- Probes ----------------------------------------------------------- */

/* One call per submitted probe query. With status 0, wire holds the answer,
   valid only until the callback returns; otherwise wire is NULL and
   wire_len 0. */
typedef void (*duskway_probe_query_callback)(uintptr_t context, uint32_t status, const uint8_t* wire, size_t wire_len);

/* Progress events of a Tor bootstrap probe session, on the session thread. */
typedef void (*duskway_torcore_probe_event_callback)(uintptr_t context, uint32_t event, uint32_t value);

/* Starts the one Tor bootstrap probe session of the process. Returns the
   session id (from 1), or 0 on failure; when out_status is not NULL it
   receives the status (0 on success). */
uint64_t duskway_torcore_probe_start_checked(const uint8_t* state_dir, size_t state_dir_len, const uint8_t* cache_dir,
                                             size_t cache_dir_len, uint64_t timeout_ms,
                                             duskway_torcore_probe_event_callback callback, uintptr_t context,
                                             int32_t* out_status);

/* duskway_torcore_probe_start_checked without the status. */
uint64_t duskway_torcore_probe_start(const uint8_t* state_dir, size_t state_dir_len, const uint8_t* cache_dir,
                                     size_t cache_dir_len, uint64_t timeout_ms,
                                     duskway_torcore_probe_event_callback callback, uintptr_t context);

/* Queues one DNS query on a running probe session; the bytes are copied. On 0
   the callback is called exactly once. */
int32_t duskway_torcore_probe_submit(uint64_t session, const uint8_t* wire, size_t wire_len, uintptr_t context,
                                     duskway_probe_query_callback callback);

/* Closes the probe session with this id; any other id does nothing. */
void duskway_torcore_probe_stop(uint64_t session);

#define DUSKWAY_DNS_PROBE_UDP 0
#define DUSKWAY_DNS_PROBE_TCP 1

/* Sends one query directly, over UDP (0) or TCP (1), on a thread of its own.
   Returns 0, 1, 2 or 6; on 0 the callback is called exactly once, later. */
int32_t duskway_dns_probe_submit(const uint8_t* wire, size_t wire_len, uint32_t transport, uintptr_t context,
                                 duskway_probe_query_callback callback);

/* Writes one Tor health line to the "TorHealth" log of "io.ombrix.duskway".
   Only the resolver core's own Tor health log calls it. */
void duskway_tor_log(const char* line);

/* ---- Layout checks ---------------------------------------------------- */

#ifdef __cplusplus
#define DUSKWAY_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define DUSKWAY_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

DUSKWAY_STATIC_ASSERT(sizeof(void*) == 8, "pointers are 64 bits wide");
DUSKWAY_STATIC_ASSERT(sizeof(size_t) == 8, "sizes are 64 bits wide");
DUSKWAY_STATIC_ASSERT(sizeof(uintptr_t) == 8, "contexts are 64 bits wide");

DUSKWAY_STATIC_ASSERT(sizeof(duskway_provider_config) == 88, "config record is 88 bytes");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, version) == 0, "config version at 0");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, policy) == 4, "config policy at 4");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, generation) == 8, "config generation at 8");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, state_directory) == 16, "state_directory at 16");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, state_directory_len) == 24, "state_directory_len at 24");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, cache_directory) == 32, "cache_directory at 32");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, cache_directory_len) == 40, "cache_directory_len at 40");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, tor_upstreams) == 48, "tor_upstreams at 48");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, tor_upstreams_len) == 56, "tor_upstreams_len at 56");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, direct_upstreams) == 64, "direct_upstreams at 64");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, direct_upstreams_len) == 72, "direct_upstreams_len at 72");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, max_requests) == 80, "max_requests at 80");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_config, max_bytes) == 84, "max_bytes at 84");

DUSKWAY_STATIC_ASSERT(sizeof(duskway_provider_health) == 32, "health record is 32 bytes");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_health, version) == 0, "health version at 0");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_health, size) == 4, "health size at 4");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_health, generation) == 8, "health generation at 8");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_health, state) == 16, "health state at 16");
DUSKWAY_STATIC_ASSERT(offsetof(duskway_provider_health, reserved) == 20, "health reserved bytes at 20");

#undef DUSKWAY_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* DUSKWAY_H */
