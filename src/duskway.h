/* The C interface of the Duskway resolver core. It must stay valid C. */
#ifndef DUSKWAY_H
#define DUSKWAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one Tor health line to the "TorHealth" log of "io.ombrix.duskway".
   Only the resolver core's own Tor health log calls it. */
void duskway_tor_log(const char *line);

#ifdef __cplusplus
}
#endif

#endif /* DUSKWAY_H */
