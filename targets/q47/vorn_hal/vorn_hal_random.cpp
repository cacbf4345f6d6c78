// Hardware random numbers: the start-up step keeps its place until the
// generator's driver arrives.
#include "vorn_hal_random.h"

void vorn_hal_random_init(void) {}
