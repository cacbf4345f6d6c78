// The simulated BLE controller's address hash against the Bluetooth Core document's sample.
#include <gtest/gtest.h>

#include <string.h>

#include "netproc/netproc_ble.h"

namespace {

TEST(BleControllerAh, CoreSample) {
    // Bluetooth Core 5.3 Vol 3 Part H Appendix D.7: IRK ec0234a3 57c8ad05 341010a6 0a397d9b (most
    // significant first), prand 708194, ah 0dfbaa. The controller takes the IRK as HCI carries it, least
    // significant byte first.
    const uint8_t msb[16] = {0xec, 0x02, 0x34, 0xa3, 0x57, 0xc8, 0xad, 0x05,
                             0x34, 0x10, 0x10, 0xa6, 0x0a, 0x39, 0x7d, 0x9b};
    uint8_t irk[16];
    for (int i = 0; i < 16; ++i) irk[i] = msb[15 - i];
    EXPECT_EQ(netproc_ble_ah(irk, 0x708194u), 0x0DFBAAu);
    irk[0] ^= 1;
    EXPECT_NE(netproc_ble_ah(irk, 0x708194u), 0x0DFBAAu);
}

}  // namespace
