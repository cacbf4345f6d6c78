// Thread body of "IntercomSrv" on the hardware layer's USART0.

#include "intercom_i.h"

int32_t intercom_srv(void* context) {
    (void)context;
    intercom_run(&intercom_serial_port_hal);
}
