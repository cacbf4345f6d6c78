// The radio test engine's pre-distortion calibration: it measures the transmitter's own signal, so it is
// refused until a transmission has run, and it is taken on the channel of the last one.
#include <gtest/gtest.h>

#include "chip_sdk/sl_status.h"
#include "netproc/netproc_radio.h"

namespace {

sl_si91x_request_tx_test_info_t transmission(uint16_t channel) {
    sl_si91x_request_tx_test_info_t info = {};
    info.enable = 1;
    info.power = 12;
    info.rate = 0x8B;
    info.length = 30;
    info.mode = 2;
    info.channel = channel;
    return info;
}

NetprocRadioState state() {
    NetprocRadioState s;
    netproc_radio_state(&s);
    return s;
}

TEST(NetprocRadioDpd, NeedsATransmissionAndTakesItsChannel) {
    netproc_radio_started(SL_WIFI_TRANSMIT_TEST_MODE);
    const uint32_t calls_before = state().dpd_calls;
    struct Step {
        int transmit_on;  // 0: none before the calibration
        uint32_t expected;
        uint16_t dpd_channel;
    };
    // The first calibration comes before any transmission since the start: refused, nothing recorded.
    const Step steps[] = {
        {0, NETPROC_RADIO_DPD_NO_TRANSMISSION, 0},
        {6, SL_STATUS_OK, 6},
        {0, SL_STATUS_OK, 6},  // a stopped transmission still counts: the sweep stops before each call
        {13, SL_STATUS_OK, 13},
    };
    uint32_t accepted = 0;
    for (const Step& step : steps) {
        if (step.transmit_on != 0) {
            const sl_si91x_request_tx_test_info_t info = transmission(uint16_t(step.transmit_on));
            ASSERT_EQ(netproc_radio_tx_start(&info), SL_STATUS_OK);
            ASSERT_EQ(netproc_radio_tx_stop(), SL_STATUS_OK);
        }
        EXPECT_EQ(netproc_radio_dpd(127), step.expected) << "after a transmission on " << step.transmit_on;
        if (step.expected == SL_STATUS_OK) ++accepted;
        const NetprocRadioState s = state();
        EXPECT_EQ(s.dpd_calls, calls_before + accepted);
        if (step.expected == SL_STATUS_OK) {
            EXPECT_EQ(s.dpd_channel, step.dpd_channel);
        }
    }
    // Outside the transmit-test mode the engine refuses it whatever ran before.
    netproc_radio_started(0);
    EXPECT_EQ(netproc_radio_dpd(127), NETPROC_RADIO_NOT_TEST_MODE);
}

}  // namespace
