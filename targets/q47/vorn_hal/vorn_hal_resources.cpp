// The board's pins. Until the GPIO driver arrives the start-up steps only
// keep their place and their log line.
#include "vorn_hal_resources.h"

#include "log.h"

void vorn_hal_resources_init_early(void) {}

void vorn_hal_resources_init(void) {
    vorn_log_print_format(VornLogLevelInfo, "VornHalResources", "Init OK");
}
