// The main of a fuzz target that drives firmware code on the virtual CPU (kelu_fuzz_target's FIRMWARE):
// libFuzzer's whole loop runs inside the "Test" thread of one firmware session (tests/support), so the
// target's LLVMFuzzerInitialize and LLVMFuzzerTestOneInput are firmware code that may start threads,
// wait and take interrupts, and in stepped time each input costs only what it runs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vorn_test.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t*, size_t));
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
/** Optional: host-side set-up before the session starts (the board's models, the network processor's
 * flash), for what must be in place before the virtual CPU runs. */
extern "C" void kelu_fuzz_before_session(void) __attribute__((weak));

namespace {

// libFuzzer ends the process with exit() from inside the session, where the virtual CPU's other contexts
// still wait on objects that exit() would destroy: leave at once with its status.
void leave_at_once(int status, void* context) {
    (void)context;
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// The firmware crashed (a failed check, a fault): its crash report, then an abort, so that libFuzzer keeps
// the input that did it as a crash artifact.
void crashed(void) {
    const std::string log = vorn_test_log();
    const size_t tail = log.size() > 4096 ? log.size() - 4096 : 0;
    fprintf(stderr, "fuzz: the firmware halted; the end of its log:\n%s\n", log.c_str() + tail);
    fflush(stderr);
    abort();
}

}  // namespace

int main(int argc, char** argv) {
    on_exit(leave_at_once, nullptr);
    VornTestOptions options;
    options.stack_size = 0x10000;
    options.on_halt = crashed;
    int status = 0;
    if (kelu_fuzz_before_session != nullptr) kelu_fuzz_before_session();
    vorn_test_run([&] { status = LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput); }, options);
    return status;
}
