// Quadrature encoder interface: not modelled yet; turns are ignored.
#include "sim_models/qei.h"

extern "C" {

void sim_qei_reset(void) {}
void sim_qei_map(void) {}
void sim_qei_turn(int32_t steps, uint32_t interval_us) {
    (void)steps;
    (void)interval_us;
}
uint16_t sim_qei_position(void) {
    return 0;
}

}  // extern "C"
