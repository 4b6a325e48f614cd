/* Compiled as C so that the public header stays valid C, and so that a C
   caller sees the same records and entry point types as the C++ side. */
#include "src/duskway.h"

#include <string.h>

/* The signatures as a C caller writes them; _Generic does not evaluate its
   operand, so nothing here needs the core to be linked. */
#define DUSKWAY_HAS_TYPE(function, type) _Generic(&(function), type : 1, default : 0)

/* The selection gives 1 only if the function's pointer type is compatible with the one written
   here, and 0 otherwise, so a changed parameter or return type stops the build with the short name
   as its message. */
_Static_assert(DUSKWAY_HAS_TYPE(duskway_provider_create, int32_t (*)(const duskway_provider_config*, uint64_t*)),
               "create");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_provider_submit, int32_t (*)(uint64_t, const uint8_t*, size_t, uintptr_t,
                                                                     duskway_response_callback, uint64_t*)),
               "submit");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_provider_cancel, int32_t (*)(uint64_t, uint64_t)), "cancel");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_provider_health_snapshot,
                                int32_t (*)(uint64_t, uint32_t, duskway_provider_health*, size_t)),
               "health snapshot");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_provider_shutdown, int32_t (*)(uint64_t, uintptr_t, duskway_stopped_callback)),
               "shutdown");
/* This differs from the plain start below only by the trailing int32_t pointer, so swapping the
   two signatures fails both assertions. */
_Static_assert(DUSKWAY_HAS_TYPE(duskway_torcore_probe_start_checked,
                                uint64_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint64_t,
                                             duskway_torcore_probe_event_callback, uintptr_t, int32_t*)),
               "torcore probe start checked");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_torcore_probe_start,
                                uint64_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint64_t,
                                             duskway_torcore_probe_event_callback, uintptr_t)),
               "torcore probe start");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_torcore_probe_submit,
                                int32_t (*)(uint64_t, const uint8_t*, size_t, uintptr_t, duskway_probe_query_callback)),
               "torcore probe submit");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_torcore_probe_stop, void (*)(uint64_t)), "torcore probe stop");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_dns_probe_submit,
                                int32_t (*)(const uint8_t*, size_t, uint32_t, uintptr_t, duskway_probe_query_callback)),
               "dns probe submit");
_Static_assert(DUSKWAY_HAS_TYPE(duskway_tor_log, void (*)(const char*)), "tor log");

/* Callbacks written in C must fit the callback types. */
static void on_response(uintptr_t context, uint64_t request, uint64_t generation, int32_t code, uint32_t route,
                        const uint8_t* wire, size_t wire_len) {
    (void)context, (void)request, (void)generation, (void)code, (void)route, (void)wire, (void)wire_len;
}
/* The casts to void only keep unused-parameter warnings quiet. These functions exist to be
   assigned to the callback types and are not called here. */
static void on_stopped(uintptr_t context) { (void)context; }
static void on_probe_event(uintptr_t context, uint32_t event, uint32_t value) {
    (void)context, (void)event, (void)value;
}
static void on_probe_query(uintptr_t context, uint32_t status, const uint8_t* wire, size_t wire_len) {
    (void)context, (void)status, (void)wire, (void)wire_len;
}

/* Reads a field back from the record's bytes at the offset the core reads it. */
static uint64_t u64_at(const void* record, size_t offset) {
    uint64_t value;
    /* memcpy reads at any offset without alignment or aliasing trouble, and in native byte order,
       so the result equals the number that was stored in the field. */
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}
static uint32_t u32_at(const void* record, size_t offset) {
    uint32_t value;
    memcpy(&value, (const unsigned char*)record + offset, sizeof value);
    return value;
}

/* Writes by field name and reads back by fixed offset, so a field that is moved, resized or padded
   differently shows up as a mismatch. The offsets assume 8-byte pointers and size_t: four pointer
   and length pairs fill bytes 16 to 79, and the two 32-bit limits follow at 80 and 84. */
static int config_bytes_match(void) {
    static const uint8_t state[] = "/s", cache[] = "/c", tor[] = "a:53", direct[] = "udp://10.0.0.1";
    duskway_provider_config config;
    /* Gives padding, and any field not set below, a defined value of zero. */
    memset(&config, 0, sizeof config);
    config.version = DUSKWAY_PROVIDER_CONFIG_VERSION;
    config.policy = DUSKWAY_POLICY_ENABLED;
    /* All eight bytes differ, so a read that is shifted or takes only half of the field cannot
       match by chance. */
    config.generation = 0x0102030405060708u;
    config.state_directory = state;
    config.state_directory_len = 2;
    config.cache_directory = cache;
    config.cache_directory_len = 2;
    config.tor_upstreams = tor;
    config.tor_upstreams_len = 4;
    config.direct_upstreams = direct;
    config.direct_upstreams_len = 14;
    config.max_requests = 4096;
    config.max_bytes = 16777216;
    /* Version and policy are compared with the literal 1 rather than the header's names, so
       renumbering a constant fails here too. */
    return u32_at(&config, 0) == 1 && u32_at(&config, 4) == 1 && u64_at(&config, 8) == 0x0102030405060708u &&
           u64_at(&config, 16) == (uint64_t)(uintptr_t)state && u64_at(&config, 24) == 2 &&
           u64_at(&config, 32) == (uint64_t)(uintptr_t)cache && u64_at(&config, 40) == 2 &&
           u64_at(&config, 48) == (uint64_t)(uintptr_t)tor && u64_at(&config, 56) == 4 &&
           u64_at(&config, 64) == (uint64_t)(uintptr_t)direct && u64_at(&config, 72) == 14 &&
           u32_at(&config, 80) == 4096 && u32_at(&config, 84) == 16777216;
}

static int health_bytes_match(void) {
    duskway_provider_health health;
    /* Filling with ones first makes untouched bytes visible: if the reserved field did not cover
       the whole tail, a byte left at 0xff would fail the loop below. */
    memset(&health, 0xff, sizeof health);
    health.version = DUSKWAY_PROVIDER_HEALTH_VERSION;
    health.size = sizeof health;
    health.generation = 7;
    health.state = DUSKWAY_HEALTH_TOR_READY;
    memset(health.reserved, 0, sizeof health.reserved);
    const unsigned char* bytes = (const unsigned char*)&health;
    /* The named fields end at 4 + 4 + 8 + 4 = 20, and the record is 32 bytes long, which leaves 12
       reserved bytes. */
    for (size_t i = 20; i < 32; ++i) {
        if (bytes[i] != 0) return 0;
    }
    return u32_at(&health, 0) == 1 && u32_at(&health, 4) == 32 && u64_at(&health, 8) == 7 && u32_at(&health, 16) == 2;
}

/* The C++ test repeats this declaration by hand, so a change of name or signature has to be made
   in both places. */
int duskway_c_header_compiles_as_c(void);
int duskway_c_header_compiles_as_c(void) {
    /* The assignments are the real check, since the compiler diagnoses a callback whose parameters
       do not fit the type. */
    duskway_response_callback response = on_response;
    duskway_stopped_callback stopped = on_stopped;
    duskway_torcore_probe_event_callback event = on_probe_event;
    duskway_probe_query_callback query = on_probe_query;
    /* Using the pointers here also keeps them from being reported as unused. The && chain yields
       exactly 0 or 1, and the test compares with 1. */
    int callbacks = response != 0 && stopped != 0 && event != 0 && query != 0;
    return callbacks && config_bytes_match() && health_bytes_match();
}
