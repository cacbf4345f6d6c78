// Fuzz target "cli": the Cli channel's messages (a status byte: type in bits 6-7, payload length in bits
// 0-5; then the payload) through the service's own receive callback, as the link's receive thread calls
// it, over the service's event queue and keystroke buffer as cli_intercom_srv makes them, with no session
// (keystrokes are then kept for the next shell without waiting).
//
// Checked for each message: an empty one, one whose size is not 1 + its length, type 3, or a Spawn or
// Disconnect with a payload is refused and queues nothing; a Spawn or a Disconnect queues exactly that one
// event; Data stores exactly its payload's bytes after what was stored before (up to the buffer's room) and
// queues nothing. The harness then takes the event and the bytes out, as the service's loop would.
//
// Input: messages as fuzz/support/fuzz_frames.h describes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cli_intercom_i.h"
#include "fuzz_frames.h"
#include "fuzz_service_thread.h"

namespace {

CliIntercom* g_cli;
FuzzServiceThread* g_service;

[[noreturn]] void fail(const char* what, size_t detail = 0) {
    fprintf(stderr, "fuzz_cli: %s (%zu)\n", what, detail);
    fflush(stderr);
    abort();
}

void deliver(const FuzzFrame& frame) {
    const size_t stored_before = vorn_stream_buffer_bytes_available(g_cli->intercom_rx_stream);
    cli_intercom_intercom_rx_callback(frame.data, frame.size, g_cli);
    const uint32_t events = vorn_message_queue_get_count(g_cli->msg_queue);
    const size_t stored = vorn_stream_buffer_bytes_available(g_cli->intercom_rx_stream);

    const size_t length = frame.size > 0 ? frame.data[0] & CLI_INTERCOM_LENGTH_MASK : 0;
    const uint32_t type = frame.size > 0 ? uint32_t(frame.data[0]) >> CLI_INTERCOM_TYPE_SHIFT : 0;
    const bool valid = frame.size > 0 && frame.size == 1 + length && type != CliIntercomMessageTypeMAX &&
                       (type == CliIntercomMessageTypeData || length == 0);
    if (!valid) {
        if (events != 0 || stored != stored_before) fail("a refused message acted", frame.size);
        return;
    }
    if (type == CliIntercomMessageTypeData) {
        if (events != 0) fail("data queued an event");
        const size_t room = CLI_INTERCOM_RX_STREAM_SIZE - stored_before;
        const size_t expected = stored_before + (length < room ? length : room);
        if (stored != expected) fail("keystrokes stored", stored);
        if (stored == 0) return;
        std::vector<uint8_t> all(stored);
        if (vorn_stream_buffer_receive(g_cli->intercom_rx_stream, all.data(), all.size(), 0) != stored)
            fail("keystrokes read back");
        if (memcmp(all.data() + stored_before, frame.data + 1, stored - stored_before) != 0)
            fail("keystrokes changed on the way");
        // Keep what was there, as the service would until a shell drains it (only the new bytes checked).
        if (vorn_stream_buffer_send(g_cli->intercom_rx_stream, all.data(), all.size(), 0) != all.size())
            fail("keystrokes put back");
        return;
    }
    if (events != 1 || stored != stored_before) fail("a Spawn or Disconnect queued", events);
    CliIntercomInternalEvent event;
    if (vorn_message_queue_get(g_cli->msg_queue, &event, 0) != VornStatusOk) fail("the event");
    const CliIntercomInternalEventType expected = type == CliIntercomMessageTypeSpawn
                                                      ? CliIntercomInternalEventTypeProtocolSpawn
                                                      : CliIntercomInternalEventTypeProtocolDisconnect;
    if (event.type != expected) fail("the event's type", event.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_service->run([&] {
        for (const FuzzFrame& frame : fuzz_frames_split(data, size, 256)) deliver(frame);
        // What the next shell would read: gone before the next input.
        uint8_t chunk[256];
        while (vorn_stream_buffer_receive(g_cli->intercom_rx_stream, chunk, sizeof chunk, 0) > 0) {
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    g_service = new FuzzServiceThread("CliIntercomSrv", 4096);
    g_service->run([] {
        g_cli = cli_intercom_alloc();
        g_cli->msg_queue =
            vorn_message_queue_alloc(CLI_INTERCOM_QUEUE_DEPTH, sizeof(CliIntercomInternalEvent));
        g_cli->intercom_rx_stream = vorn_stream_buffer_alloc(CLI_INTERCOM_RX_STREAM_SIZE, 1);
    });
    return 0;
}
