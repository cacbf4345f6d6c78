// The system start-up: the runtime's start as main drives it, the services of
// the table as service threads in table order, the hooks in self-freeing
// "Hook thread"s that run at once, "Startup complete", and the reaper in
// "Init". The image links the test set of services and hooks.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FreeRTOS.h"
#include "task.h"

#include "applications.h"
#include "kernel.h"
#include "log.h"
#include "mellrax.h"
#include "memmgr.h"
#include "svc_startup.h"
#include "test_applications.h"
#include "thread.h"
#include "thread_list.h"
#include "vcpu/vcpu.h"
#include "vorn.h"
#include "vorn_test.h"

namespace {

// "[<tag>] \e[0m<message>": how a record's message follows its header.
std::string record(const std::string& tag, const std::string& message) {
    return "[" + tag + "] \033[0m" + message;
}

// Position of a record in the log, npos when absent.
size_t find_record(const std::string& log, const std::string& tag, const std::string& message) {
    // The closing "\r\n" makes the match run to the end of the record, so "Peer released" does not
    // match a record that goes on after those words.
    return log.find(record(tag, message) + "\r\n");
}

/* ---- The whole start-up, booted as main boots it ------------------------- */

// Filled in firmware context, which must not allocate in a sink.
char g_boot_log[1 << 16];
// Count of valid bytes in g_boot_log. The buffer gets no terminating zero, so readers must go by
// this count.
size_t g_boot_log_size = 0;

void boot_log_sink(const uint8_t* data, size_t size, void* context) {
    (void)context;
    // Output beyond the 65536 bytes is dropped: once the buffer is full, room is 0, n is 0 and the
    // copy does nothing.
    size_t room = sizeof g_boot_log - g_boot_log_size;
    size_t n = size < room ? size : room;
    memcpy(g_boot_log + g_boot_log_size, data, n);
    g_boot_log_size += n;
}

// A copy of the fields the tests compare. The list it is taken from is freed before
// snapshot_threads returns, and the tests read the rows after the kernel has stopped.
struct ThreadRow {
    char name[VORN_THREAD_LIST_TEXT_SIZE];
    char app_id[VORN_THREAD_LIST_TEXT_SIZE];
    uint32_t stack_size;
    uint32_t priority;
};

// Only the first g_row_count rows count; those behind them may be left over from an earlier
// snapshot.
ThreadRow g_rows[32];
size_t g_row_count = 0;
// Set by watch_task inside the run and read by the first StartupTest after it. It stays false when
// the wait runs out.
bool g_settled = false;

bool boot_log_contains(const char* text) {
    return memmem(g_boot_log, g_boot_log_size, text, strlen(text)) != nullptr;
}

// Copies the thread list; true when no "Hook thread" is left.
bool snapshot_threads(void) {
    VornThreadList* list = vorn_thread_list_alloc();
    bool hooks_gone = true;
    // Starting again from zero lets each call replace the previous snapshot, so the tests see the
    // rows of the last poll.
    g_row_count = 0;
    if (vorn_thread_enumerate(list)) {
        for (size_t i = 0; i < vorn_thread_list_size(list) && g_row_count < 32; i++) {
            VornThreadListItem* item = vorn_thread_list_get_at(list, i);
            ThreadRow& row = g_rows[g_row_count++];
            memcpy(row.name, item->name, sizeof row.name);
            memcpy(row.app_id, item->app_id, sizeof row.app_id);
            row.stack_size = item->stack_size;
            row.priority = item->priority;
            if (strcmp(item->name, "Hook thread") == 0) hooks_gone = false;
        }
    }
    vorn_thread_list_free(list);
    return hooks_gone;
}

// Body of the "Init" thread. The start-up has to come first: vorn_background then uses this same
// thread to reap finished ones, and without it the hook threads would stay in the list.
int32_t init_task(void* context) {
    (void)context;
    mellrax_init();
    vorn_background();
    return 0;
}

// A bare kernel task that watches the start-up settle, then ends the run.
void watch_task(void* argument) {
    (void)argument;
    // Polls every 10 ticks, at most 500 times, so a start-up that hangs ends in a failed test and
    // not in an endless run.
    for (uint32_t waited = 0; waited < 5000 && !g_settled; waited += 10) {
        vorn_delay_tick(10);
        // The order of the conditions matters: the threads are copied only once both texts are in
        // the log, so the rows show the system after start-up. The prefix "Peer " is enough to
        // stop waiting; that the record says "released" is checked by a test of its own.
        g_settled = boot_log_contains("Startup complete") && boot_log_contains("Peer ") && snapshot_threads();
    }
    vTaskEndScheduler();
}

// xTaskCreateStatic runs the task in this memory and not in heap blocks, so both objects must
// outlive the run. Its depth argument counts StackType_t elements, not bytes, hence the division
// where the task is created.
StaticTask_t g_watch_tcb;
StackType_t g_watch_stack[8192 / sizeof(StackType_t)];

// main's sequence, with a watcher in place of the hardware.
void boot(void) {
    // The virtual CPU must be configured and initialised before the runtime starts on it, and is
    // taken down only after vorn_run has returned, which happens when the watcher ends the
    // scheduler.
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockStepped;
    config.core_clock_hz = 180000000;
    // A halt during start-up ends the whole test process with status 3, so a crash cannot pass for
    // a slow start.
    config.halt_action = VcpuHaltExit;
    config.halt_exit_status = 3;
    vcpu_init(&config);
    SystemCoreClock = config.core_clock_hz;

    g_boot_log_size = 0;
    g_settled = false;
    vorn_init();
    // The sink is in place before the scheduler runs, so it also catches the version banner, the
    // first record the tests look for.
    vorn_log_add_handler(VornLogHandler{boot_log_sink, nullptr});
    vorn_log_set_level(VornLogLevelDebug);
    VornThread* init = vorn_thread_alloc_ex("Init", 1024, init_task, nullptr);
    vorn_thread_start(init);
    // Priority 16 is the one the service threads are expected to have, so the watcher competes
    // with them as an equal.
    xTaskCreateStatic(watch_task, "Watch", sizeof g_watch_stack / sizeof g_watch_stack[0], nullptr, 16,
                      g_watch_stack, &g_watch_tcb);
    vorn_run();
    vcpu_deinit();
}

class StartupTest : public ::testing::Test {
protected:
    // One boot serves all tests of this fixture; they only read what it left in the globals and in
    // log_. The log is copied into a std::string here because the run is over and allocating is
    // allowed again.
    static void SetUpTestSuite() {
        boot();
        log_ = new std::string(g_boot_log, g_boot_log_size);
    }
    static void TearDownTestSuite() {
        delete log_;
    }
    static std::string* log_;
};

std::string* StartupTest::log_ = nullptr;

TEST_F(StartupTest, SettlesWithEveryHookReaped) {
    ASSERT_TRUE(g_settled) << *log_;
}

TEST_F(StartupTest, LogsEachStepInOrder) {
    const Version* v = version_get();
    // The expected text is built from the running image's own version record, so it holds for any
    // build. It stops after the build date, which is why the steps are searched with record() and
    // not with find_record(), which would demand a line end there.
    const std::string banner = "\r\n\tFirmware version:\t" + std::string(version_get_version(v)) +
                               "\r\n\tBuild date:\t\t" + version_get_builddate(v);
    std::vector<std::pair<std::string, std::string>> steps = {
        {"Mellrax", banner},
        {"Mellrax", "Boot mode 0"},
        {"SvcStartup", "Starting 3 services"},
        {"SvcStartup", "Starting service TestSrvFirst"},
        {"SvcStartup", "Starting service TestSrvSecond"},
        {"SvcStartup", "Starting service TestSrvThird"},
        {"SvcStartup", "Running 2 startup hooks"},
        {"Mellrax", "Startup complete"},
    };
    size_t previous = 0;
    for (const auto& step : steps) {
        // Each search starts where the previous step was found. If "Starting service TestSrvFirst"
        // had been logged before "Starting 3 services", the search from the latter would miss it
        // and return npos.
        size_t at = log_->find(record(step.first, step.second), previous);
        ASSERT_NE(at, std::string::npos) << step.second << " missing or out of order in\n" << *log_;
        previous = at;
    }
}

TEST_F(StartupTest, ServicesRunAsTheirTableRows) {
    for (size_t i = 0; i < MELLRAX_SERVICES_COUNT; i++) {
        const MellraxInternalApplication& service = MELLRAX_SERVICES[i];
        SCOPED_TRACE(service.name);
        // Two views of the same service are compared with its table row: the name and id in the
        // record it logs, and below that the entry the kernel's thread list had for it.
        EXPECT_NE(find_record(*log_, "TestSrv", std::string(service.name) + " running as " + service.appid),
                  std::string::npos);
        const ThreadRow* row = nullptr;
        for (size_t r = 0; r < g_row_count; r++) {
            if (strcmp(g_rows[r].name, service.name) == 0) row = &g_rows[r];
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->app_id, service.appid);
        EXPECT_EQ(row->stack_size, service.stack_size);
        EXPECT_EQ(row->priority, 16u);
    }
}

TEST_F(StartupTest, HooksRunAtOnceInHookThreadsOfInit) {
    // The first hook waits for the second, which waits for a record of the
    // second service: released only when hooks run at once, beside services.
    EXPECT_NE(find_record(*log_, "TestHook", "Hook thread driver 1024"), std::string::npos) << *log_;
    EXPECT_NE(find_record(*log_, "TestHook", "Peer released"), std::string::npos) << *log_;
    for (size_t r = 0; r < g_row_count; r++) EXPECT_STRNE(g_rows[r].name, "Hook thread");
}

/* ---- The generated tables ------------------------------------------------ */

TEST(ApplicationTables, HoldTheListInOrder) {
    // The expected values are written out by hand and not taken from the generated tables, so a
    // generator that swaps columns or rows is noticed.
    struct Service {
        VornThreadCallback app;
        const char* name;
        const char* appid;
        uint32_t stack_size;
    };
    const Service services[] = {
        {test_service_first, "TestSrvFirst", "test_first", 1024},
        {test_service_second, "TestSrvSecond", "test_second", 2048},
        {test_service_third, "TestSrvThird", "test_third", 1024},
    };
    // The count is asserted, not just expected, because the loop below indexes three rows and must
    // not run past a shorter table.
    ASSERT_EQ(MELLRAX_SERVICES_COUNT, 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(MELLRAX_SERVICES[i].app, services[i].app) << i;
        EXPECT_STREQ(MELLRAX_SERVICES[i].name, services[i].name);
        EXPECT_STREQ(MELLRAX_SERVICES[i].appid, services[i].appid);
        EXPECT_EQ(MELLRAX_SERVICES[i].stack_size, services[i].stack_size);
    }

    ASSERT_EQ(MELLRAX_ON_SYSTEM_START_COUNT, 2u);
    EXPECT_EQ(MELLRAX_ON_SYSTEM_START[0].callback, test_hook_wait_for_peer);
    EXPECT_EQ(MELLRAX_ON_SYSTEM_START[0].stack_size, 1024u);
    EXPECT_EQ(MELLRAX_ON_SYSTEM_START[1].callback, test_hook_release_peer);
    EXPECT_EQ(MELLRAX_ON_SYSTEM_START[1].stack_size, 2048u);

    // Named flags are the registry's bits: UseShellThread 8 | Exclusive 32.
    ASSERT_EQ(MELLRAX_CLI_COMMANDS_COUNT, 2u);
    EXPECT_STREQ(MELLRAX_CLI_COMMANDS[0].name, "test_echo");
    EXPECT_EQ(MELLRAX_CLI_COMMANDS[0].callback, test_command_echo);
    EXPECT_EQ(MELLRAX_CLI_COMMANDS[0].flags, 0u);
    EXPECT_EQ(MELLRAX_CLI_COMMANDS[0].stack_size, 2048u);
    EXPECT_STREQ(MELLRAX_CLI_COMMANDS[1].name, "test_here");
    EXPECT_EQ(MELLRAX_CLI_COMMANDS[1].flags, 40u);
    EXPECT_EQ(MELLRAX_CLI_COMMANDS[1].stack_size, 4096u);
}

// CMake wraps its messages: compare with runs of white space made one space.
std::string squeeze(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!space) {
            // White space adds a space only when the output does not already end in one, so "a
            // service\n  takes" becomes "a service takes". The empty() test must come first, as
            // back() needs at least one character.
            out += c;
        } else if (out.empty() || out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

// Runs the generator on a list: the exit status, and what it printed followed
// by what it wrote, squeezed.
std::pair<int, std::string> generate(const std::string& list) {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kelu_applications_XXXXXX";
    if (mkdtemp(dir) == nullptr) return {-1, "mkdtemp"};
    const std::string list_path = std::string(dir) + "/applications.list";
    FILE* file = fopen(list_path.c_str(), "w");
    fputs(list.c_str(), file);
    fclose(file);
    // CMake reads the -D definitions before it runs the -P script, so they must precede it. "2>&1"
    // brings error messages, which go to stderr, into the pipe.
    const std::string command = std::string(KELU_CMAKE_COMMAND) + " -DLIST=" + list_path + " -DOUT=" + dir +
                                "/applications.cpp -P " + KELU_APPLICATIONS_GENERATOR + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // pclose waits for the generator to finish, so the output file is complete, or known to be
    // absent, before it is opened below.
    int status = pclose(pipe);
    std::string out_file = std::string(dir) + "/applications.cpp";
    FILE* generated = fopen(out_file.c_str(), "r");
    // A refused list may leave no output file; that is an expected outcome, and the result then
    // holds just the messages.
    if (generated != nullptr) {
        while (fgets(buffer, sizeof buffer, generated) != nullptr) output += buffer;
        fclose(generated);
    }
    // The files go first because rmdir removes only an empty directory.
    unlink(out_file.c_str());
    unlink(list_path.c_str());
    rmdir(dir);
    // pclose gives a wait status, not an exit code. A generator ended by a signal has no exit code
    // and is reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, squeeze(output)};
}

TEST(ApplicationTables, GeneratorRefusesBrokenLists) {
    struct Case {
        const char* list;
        const char* complaint;
    };
    // Each list breaks one rule. 1022 leaves 2 when divided by 4, while 0 would pass that division
    // and so needs its own complaint. In the last list both commands are well formed, and only the
    // repeated name is wrong.
    const Case cases[] = {
        {"daemon x_srv 1024\n", "unknown kind 'daemon'"},
        {"service x_srv 1024 XSrv\n", "a service takes"},
        {"service x_srv 1022 XSrv x\n", "not a multiple of 4"},
        {"service x_srv 0 XSrv x\n", "not a positive number"},
        {"hook 1st_hook 512\n", "not a function name"},
        {"service x_srv 1024 ThisNameIsFarTooLongForAKernelTask x\n", "longer than a task name"},
        {"command free free_cmd Sometimes 2048\n", "unknown command flag 'Sometimes'"},
        {"command free free_cmd 0 2048\ncommand free other_cmd 0 2048\n", "'free' is listed twice"},
    };
    for (const Case& c : cases) {
        auto [status, output] = generate(c.list);
        EXPECT_NE(status, 0) << c.list;
        EXPECT_NE(output.find(c.complaint), std::string::npos) << c.list << output;
        EXPECT_NE(output.find("applications.list:"), std::string::npos) << "no line reference: " << output;
    }
}

TEST(ApplicationTables, EmptyListGivesEmptyTables) {
    // A comment and a blank line must both be skipped without counting as entries, and zero
    // entries must still yield a file with the three counts.
    auto [status, output] = generate("# nothing built yet\n\n");
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("MELLRAX_SERVICES_COUNT = 0"), std::string::npos) << output;
    EXPECT_NE(output.find("MELLRAX_ON_SYSTEM_START_COUNT = 0"), std::string::npos);
    EXPECT_NE(output.find("MELLRAX_CLI_COMMANDS_COUNT = 0"), std::string::npos);
}

/* ---- Pieces on their own, in the runtime fixture ------------------------- */

TEST(MellraxVersion, BannerFromTheRecord) {
    struct Case {
        bool null_record;
        bool dirty;
        const char* expected;
    };
    const Case cases[] = {
        {true, false, "No build info for Radio"},
        {false, false,
         "\r\n\tRadio version:\t4.5.6\r\n\tBuild date:\t\t2031-02-03\r\n\tGit Commit:\t\t0badc0de (0)"
         "\r\n\tGit Branch:\t\tfeature/x"},
        {false, true,
         "\r\n\tRadio version:\t4.5.6\r\n\tBuild date:\t\t2031-02-03\r\n\tGit Commit:\t\t0badc0de (0) (dirty)"
         "\r\n\tGit Branch:\t\tfeature/x"},
    };
    for (const Case& c : cases) {
        // The fields are filled by position. 65, "Official" and "origin" do not occur in the
        // expected banners, so a banner that printed them would fail the match.
        Version version = {VERSION_MAGIC, 1,  1,       "0badc0de", "feature/x", "2031-02-03",
                           "4.5.6",       65, c.dirty, "Official", "origin"};
        vorn_test_run([&]() { mellrax_print_version("Radio", c.null_record ? nullptr : &version); });
        EXPECT_NE(find_record(vorn_test_log(), "Mellrax", c.expected), std::string::npos) << vorn_test_log();
    }
}

// A start hook is a plain function without a context argument, so its calls can only be counted in
// a global.
int g_hook_calls = 0;

void count_hook(void) {
    g_hook_calls++;
}

TEST(StartupHook, ThreadFreesItselfOnceReaped) {
    static const MellraxInternalOnStartHook hook = {count_hook, 1024};
    size_t heap_before = 0;
    size_t heap_after = 0;
    bool reaped = false;
    g_hook_calls = 0;
    vorn_test_run([&]() {
        UBaseType_t tasks_before = uxTaskGetNumberOfTasks();
        heap_before = memmgr_get_free_heap();
        run_startup_hook(&hook);
        // Waits up to 100 ticks for both conditions. The task count alone would also match if the
        // hook thread had never been created, so the call is checked with it.
        for (int i = 0; i < 100 && !reaped; i++) {
            vorn_delay_tick(1);
            reaped = g_hook_calls == 1 && uxTaskGetNumberOfTasks() == tasks_before;
        }
        // The reaper frees the thread right after deleting its task.
        vorn_delay_tick(1);
        heap_after = memmgr_get_free_heap();
    });
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_TRUE(reaped) << "the hook thread's task is still there";
    EXPECT_EQ(heap_after, heap_before) << "the hook thread was not given back";
}

// Breaks the rule that a service thread must not return, which is what the test below provokes.
int32_t return_at_once(void* context) {
    (void)context;
    return 0;
}

TEST(StartupDeath, ServiceThatReturnsStopsTheSystem) {
    static const MellraxInternalApplication quitter = {return_at_once, "Quitter", "quitter", 1024};
    VornTestDeath death = vorn_test_run_death([]() {
        run_service(&quitter);
        // The delay lets the service's thread run and return while the test body is still alive.
        vorn_delay_tick(100);
    });
    EXPECT_EQ(death.status, 3);
    EXPECT_NE(death.log.find("[CRASH]"), std::string::npos) << death.log;
    EXPECT_NE(death.log.find("Service threads MUST NOT return"), std::string::npos) << death.log;
}

TEST(StartupDeath, RuntimeStartOnlyBeforeTheScheduler) {
    void (*const steps[])(void) = {vorn_init, vorn_run};
    for (auto step : steps) {
        // The step runs inside a kernel that is already up, where both calls must fail their
        // check. Each gets a run of its own, since the first failure ends the run.
        VornTestDeath death = vorn_test_run_death([step]() { step(); });
        EXPECT_EQ(death.status, 3);
        EXPECT_NE(death.log.find("vorn_check failed"), std::string::npos) << death.log;
    }
}

}  // namespace
