/* Compiled as C so that the public header stays valid C. */
#include "src/duskway.h"

int duskway_c_header_compiles_as_c(void);
int duskway_c_header_compiles_as_c(void) { return (int)sizeof(&duskway_tor_log) > 0; }
