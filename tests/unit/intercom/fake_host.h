#pragma once

// A scripted host on a fake USART0, for running the link on the virtual CPU
// in stepped time. It behaves like the far end of the cable: it drives CTS,
// answers the handshake, takes the firmware's DMA frames (stalling them while
// it holds its RTS) and feeds its own bytes to the firmware's DMA reception
// only while one is armed, as flow control would. Completions arrive in
// interrupts. All state is static: the firmware side must not allocate.

#include <stddef.h>
#include <stdint.h>

#include "intercom_frame.h"
#include "intercom_serial_port.h"

enum FakeHostHandshake {
    FakeHostRespond,  // the recommended host: answer each character it receives, stop at a mismatch
    FakeHostEcho,     // send back every byte received
    FakeHostSilent,   // never answer
};

struct FakeHostScript {
    const char* cts_readings = "";  // 'L'/'H' for the first CTS readings; then the rule below
    bool cts_repeat = false;        // repeat cts_readings for ever
    uint32_t cts_low_from_ms = 0;   // after the readings: low once this long since reset
    FakeHostHandshake handshake = FakeHostRespond;
    const char* hash = nullptr;          // the host's hash; null: the firmware's own
    uint32_t answer_count = 8;           // characters answered before falling silent
    uint32_t reply_delay_ms = 0;         // delay of each answer
    const char* preamble = "";           // bytes queued before the handshake (noise)
    size_t preamble_size = 0;            // 0: strlen(preamble)
    const char* surplus = "";            // bytes sent after the last answer
    bool hold_during_handshake = false;  // RTS deasserted from the first character on
};

extern const IntercomSerialPort fake_host_port;

/** Inside vorn_test_run, before the link starts. */
void fake_host_reset(const FakeHostScript& script);

/** Host RTS: true holds the firmware's transmitter (CTS high). */
void fake_host_hold(bool hold);

/** Queues one block for the firmware; it is received once a DMA reception is armed. */
void fake_host_send(const IntercomFrame& frame);
void fake_host_send_bytes(const uint8_t* bytes, size_t size);
/** Builds and queues a frame. */
void fake_host_send_frame(uint8_t channel, const void* data, size_t size);

/** Bytes the firmware sent in polled mode (the handshake). */
size_t fake_host_sync_count(void);
const uint8_t* fake_host_sync_bytes(void);
/** CTS readings made before the firmware's first polled byte (0: none sent). */
uint32_t fake_host_readings_at_first_byte(void);

/** Frames the firmware has finished sending, in order, with the tick of completion. */
size_t fake_host_frame_count(void);
const IntercomFrame& fake_host_frame(size_t index);
uint32_t fake_host_frame_tick(size_t index);
