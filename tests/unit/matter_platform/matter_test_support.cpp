#include "matter_test_support.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "check.h"
#include "log.h"
#include "kernel.h"
#include "sim_testing/child_run.h"
#include "vcpu/vcpu.h"

#include <crypto/CHIPCryptoPAL.h>
#include <inet/UDPEndPoint.h>
#include <platform/ConfigurationManager.h>
#include <platform/ConnectivityManager.h>
#include <platform/KeyValueStoreManager.h>
#include <platform/PlatformManager.h>

#include "null_configuration_manager.h"

using namespace chip;
using namespace chip::DeviceLayer;

std::string g_fake_calls;
FakeErrors g_fake_errors;
uint32_t g_fake_operational_hours = 0;
std::string g_fake_platform_events;

// The space goes before each call but the first, so "kvs" then "config" gives "kvs config" with no
// space at the end to allow for in comparisons.
void matter_fake_record(const char* call) {
    if (!g_fake_calls.empty()) g_fake_calls += ' ';
    g_fake_calls += call;
}

namespace {

void record(const char* call) {
    matter_fake_record(call);
}

// The start's calls recorded; the rest answers as a store that holds nothing.
class FakeConfigurationManager : public NullConfigurationManager {
public:
    CHIP_ERROR Init() override {
        record("config");
        return CHIP_ERROR(g_fake_errors.config);
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        // The error returns before the output is written, so hours keeps the caller's value on
        // failure.
        if (g_fake_errors.get_operational_hours != 0) return CHIP_ERROR(g_fake_errors.get_operational_hours);
        hours = g_fake_operational_hours;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreTotalOperationalHours(uint32_t hours) override {
        g_fake_operational_hours = hours;
        return CHIP_NO_ERROR;
    }
};

class FakeUDPEndPointManager : public Inet::EndPointManager<Inet::UDPEndPoint> {
public:
    CHIP_ERROR Init(System::Layer& layer) override {
        record("udp");
        // A chosen error returns before the base start, which leaves the endpoint manager
        // uninitialised; with 0 the real start runs on the given layer.
        if (g_fake_errors.udp != 0) return CHIP_ERROR(g_fake_errors.udp);
        return Inet::EndPointManager<Inet::UDPEndPoint>::Init(layer);
    }
};

}  // namespace

// The fakes stand where the platform's own parts will be.
namespace chip {
namespace DeviceLayer {

ConfigurationManager& ConfigurationMgrImpl() {
    // Built at the first call and the same object afterwards, so callers share one manager.
    static FakeConfigurationManager instance;
    return instance;
}

Inet::EndPointManager<Inet::UDPEndPoint>* UDPEndPointManager() {
    static FakeUDPEndPointManager manager;
    return &manager;
}

namespace PersistedStorage {
KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;
CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    record("kvs");
    return CHIP_ERROR(g_fake_errors.kvs);
}
}  // namespace PersistedStorage

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    record("connectivity");
    return CHIP_ERROR(g_fake_errors.connectivity);
}

void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    char text[16];
    // A first event 0x8000 gives "0x8000", a later one " 0x8002". The longest text, a space, "0x",
    // eight digits and the terminator, takes 12 of the 16 bytes.
    snprintf(text, sizeof text, "%s0x%04X", g_fake_platform_events.empty() ? "" : " ", event->Type);
    g_fake_platform_events += text;
}

}  // namespace DeviceLayer

}  // namespace chip

// As the image replaces it: firmware code that calls abort() crashes the system with "AbortHandler".
extern "C" void abort(void) {  // noreturn, as the C library declares it
    // Only firmware code on a running virtual CPU gets the crash report; an abort from host code,
    // such as the test library, falls through to the real signal.
    if (vcpu_is_initialised() && vcpu_in_firmware_context()) vorn_crash("AbortHandler");
    // The default action is put back first so that an installed handler can't catch the signal. If
    // raise still returns, _exit ends the process with 134, which is 128 + 6 for SIGABRT, since
    // abort must not return.
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

// A check that fails in the child is known only to the child's copy of the test library, so the
// exit status carries it to the parent: 1 for a failure, 0 for none.
void matter_test_run(const std::function<void()>& body, const VornTestOptions& options) {
    SimChildResult result = sim_child_run(
        [&]() {
            vorn_test_run(
                [&] {
                    // As the firmware runs from its start.
                    vorn_log_set_level(VornLogLevelDebug);
                    body();
                },
                options);
            // _exit does not flush stdio, so without this the buffered failure messages would be
            // lost.
            fflush(stdout);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        60000);
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << "child ended with status " << result.exit_status << " signal " << result.term_signal << "\n"
        << result.output << "\n--- log ---\n";
}

bool matter_test_crashed_with(const std::function<void()>& body, std::initializer_list<const char*> texts,
                              std::string* log) {
    VornTestDeath death = vorn_test_run_death(body);
    // Copied before the checks, so the caller can print the log when the answer is false.
    if (log != nullptr) *log = death.log;
    if (death.status != 3 || death.log.find("[CRASH]") == std::string::npos) return false;
    // The texts may stand in any order; with an empty list, the status and "[CRASH]" decide alone.
    for (const char* text : texts) {
        if (death.log.find(text) == std::string::npos) return false;
    }
    return true;
}

// The thread starts in the constructor's body, after all fields are set, so entry never sees a
// half-built object. The priority is set before the start so that body runs at it from the
// beginning.
TestThread::TestThread(const char* name, uint32_t priority, std::function<void()> body, uint32_t stack)
    : body_(std::move(body)), thread_(vorn_thread_alloc_ex(name, stack, entry, this)) {
    vorn_thread_set_priority(thread_, priority);
    vorn_thread_start(thread_);
}

TestThread::~TestThread() {
    // The thread uses this object until entry returns, so a body that never ends blocks the
    // destructor.
    vorn_thread_join(thread_);
    vorn_thread_free(thread_);
}

int32_t TestThread::entry(void* self) {
    TestThread* thread = static_cast<TestThread*>(self);
    thread->body_();
    thread->done_ = true;
    return 0;
}

// Returns only after the start has finished, failed or not, so init_result() is valid at once. The
// delay in the wait gives the new thread time to run.
MatterThread::MatterThread(bool hold_loop)
    : thread_(vorn_thread_alloc_ex("MatterSrv", 8192, entry, this)), hold_loop_(hold_loop) {
    vorn_thread_start(thread_);
    while (!started_) vorn_delay_tick(1);
}

int32_t MatterThread::entry(void* self) {
    MatterThread* matter = static_cast<MatterThread*>(self);
    CHIP_ERROR err = PlatformMgr().InitChipStack();
    matter->init_result_ = err.AsInteger();
    // Set after the result, because readers take started_ as the sign that init_result_ is filled.
    matter->started_ = true;
    while (matter->hold_loop_) vorn_delay_tick(1);
    if (err == CHIP_NO_ERROR) PlatformMgr().RunEventLoop();
    // The loop never ends; a failed start parks the thread as the service does.
    vorn_thread_suspend(vorn_thread_get_current_id());
    return 0;
}

// An ASSERT that fails inside fn returns from fn only, so the unlock still runs.
void with_stack_lock(const std::function<void()>& fn) {
    PlatformMgr().LockChipStack();
    fn();
    PlatformMgr().UnlockChipStack();
}

namespace {
struct WorkItem {
    const std::function<void()>* fn;
    // Volatile because one thread polls it while another sets it.
    volatile bool done;
};
void run_work_item(intptr_t arg) {
    WorkItem* item = reinterpret_cast<WorkItem*>(arg);
    (*item->fn)();
    item->done = true;
}
}  // namespace

// The item lives on this stack and is passed by address, so the function must stay until the work
// is done. A failed ScheduleWork returns before the wait, which would never end. Called on the
// Matter thread itself it would wait for ever, as the loop could not reach the item.
void on_matter_thread(const std::function<void()>& fn) {
    WorkItem item{&fn, false};
    ASSERT_EQ(PlatformMgr().ScheduleWork(run_work_item, reinterpret_cast<intptr_t>(&item)), CHIP_NO_ERROR);
    while (!item.done) vorn_delay_tick(1);
}
