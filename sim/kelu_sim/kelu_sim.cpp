// kelu-sim: the simulated board. Boots the firmware image on the virtual CPU as the chip would: power-on
// reset of every model, the vector table, the chip SDK's reset handler, the firmware's entry.
//
// Endpoints: the log port (the ULP UART model) goes to standard output (or --log FILE); the link port
// (the USART0 model) to the link socket, whose one client is the host; the board's buttons, switch, encoder,
// pins, status light and power switch to the control socket (sim_endpoints/control.h). Exit status: 0 after
// SIGINT/SIGTERM/SIGHUP or a power_off request (power off), 3 after a crash with --on-crash exit, 2 for bad
// arguments.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "check.h"
#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "chip_sdk/wifi_sim.h"
#include "netproc/netproc.h"
#include "netproc/netproc_air.h"
#include "netproc/netproc_ble_phone.h"
#include "netproc/netproc_control.h"
#include "netproc/netproc_scenario.h"
#include "sim_endpoints/control.h"
#include "sim_endpoints/endpoints.h"
#include "sim_models/board.h"
#include "sim_models/flash.h"
#include "matter_controller/matter_controller.h"
#include "sim_bus/bus.h"
#include "vcpu/vcpu.h"
#include "version.h"
#include "vorn_hal_sim.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr int kExitCrash = 3;
constexpr uint32_t kResetClockHz = 40000000;

struct Options {
    std::string run_dir = ".kelu-sim";
    std::string flash;
    int flash_fd = -1;
    std::string link;
    std::string control;
    std::string log;
    bool wait_for_host = false;
    double speed = 1.0;
    bool halt_on_crash = false;
    std::string scenario;
};

void usage(FILE* out) {
    fprintf(out,
            "usage: kelu-sim [--run-dir DIR] [--flash FILE | --flash-fd N] [--link PATH] [--control PATH] "
            "[--log FILE]\n"
            "                [--wait-for-host] [--speed X] [--on-crash exit|halt] [--scenario FILE] "
            "[--version]\n"
            "       (an option's value may also be given as --option=VALUE)\n");
}

// One line, so that a wrapper that shows the simulator's last line shows the reason.
[[noreturn]] void bad_arguments(const char* what, const char* value) {
    fprintf(stderr, "kelu-sim: %s%s%s (kelu-sim --help shows the command line)\n", what,
            value != nullptr ? ": " : "", value != nullptr ? value : "");
    exit(kExitBadArguments);
}

void print_version() {
    const Version* v = version_get();
    printf("kelu-sim %s (%s, %s)\n", version_get_version(v), version_get_githash(v),
           version_get_builddate(v));
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        // "--opt value" and "--opt=value" alike: wrappers pass one word per option (--sim-arg=--speed=2).
        std::string arg = argv[i];
        std::string attached;
        bool has_attached = false;
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            attached = arg.substr(equals + 1);
            arg.resize(equals);
            has_attached = true;
        }
        auto value = [&]() -> const char* {
            if (has_attached) {
                if (attached.empty()) bad_arguments("missing value of", argv[i]);
                return attached.c_str();
            }
            if (i + 1 >= argc) bad_arguments("missing value of", argv[i]);
            return argv[++i];
        };
        auto flag = [&]() {
            if (has_attached) bad_arguments("no value is taken by", arg.c_str());
        };
        if (arg == "--run-dir") {
            o.run_dir = value();
        } else if (arg == "--flash") {
            o.flash = value();
        } else if (arg == "--flash-fd") {
            // A descriptor the caller opened, checked and locked: no name to be swapped after its check.
            const char* text = value();
            char* end = nullptr;
            errno = 0;
            const long long fd = strtoll(text, &end, 10);
            if (end == text || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
                bad_arguments("bad --flash-fd", text);
            }
            o.flash_fd = int(fd);
        } else if (arg == "--link") {
            o.link = value();
        } else if (arg == "--control") {
            o.control = value();
        } else if (arg == "--log") {
            o.log = value();
        } else if (arg == "--wait-for-host") {
            flag();
            o.wait_for_host = true;
        } else if (arg == "--speed") {
            const char* text = value();
            char* end = nullptr;
            o.speed = strtod(text, &end);
            if (end == text || *end != '\0' || !(o.speed > 0)) bad_arguments("bad --speed", text);
        } else if (arg == "--on-crash") {
            const std::string action = value();
            if (action != "exit" && action != "halt") bad_arguments("bad --on-crash", action.c_str());
            o.halt_on_crash = action == "halt";
        } else if (arg == "--scenario") {
            o.scenario = value();
        } else if (arg == "--version") {
            flag();
            print_version();
            exit(0);
        } else if (arg == "--help" || arg == "-h") {
            flag();
            usage(stdout);
            exit(0);
        } else {
            bad_arguments("unknown argument", arg.c_str());
        }
    }
    if (o.flash_fd >= 0 && !o.flash.empty())
        bad_arguments("--flash and --flash-fd do not go together", nullptr);
    if (o.flash_fd >= 0) {
        // Only an open descriptor; the caller's own (O_CLOEXEC) ones are closed by exec.
        if (fcntl(o.flash_fd, F_GETFD) < 0) bad_arguments("--flash-fd is no open descriptor", nullptr);
        o.flash = "descriptor " + std::to_string(o.flash_fd);
    }
    if (o.flash.empty()) o.flash = o.run_dir + "/flash.bin";
    if (o.link.empty()) o.link = o.run_dir + "/link.sock";
    if (o.control.empty()) o.control = o.run_dir + "/control.sock";
    return o;
}

// True once kelu-sim holds a lock it took itself on the flash (--flash, or the run folder's flash.bin). A
// descriptor given with --flash-fd is the caller's open file: its lock is the caller's, and must hold across
// the caller's restarts of the device.
std::atomic<bool> g_flash_lock_ours{false};

// Every end of the process once the flash may be open, right before it: the flash stops (a command under way
// finishes, no later one reaches the file), then kelu-sim lets go of its own lock. The process's end alone
// would not free it in time: the kernel drops the mapping's reference to the file, and with it the lock, only
// some time after the process has been reaped, so a device started on the file at once would find it held.
void release_flash() {
    static std::mutex ending;
    ending.lock();  // never unlocked: an end under way on another thread is the one that ends the process
    const int fd = sim_flash_stop();
    if (fd >= 0 && g_flash_lock_ours.load()) flock(fd, LOCK_UN);
}

[[noreturn]] void fail(const std::string& what) {
    const int error = errno;
    fprintf(stderr, "kelu-sim: %s: %s\n", what.c_str(), strerror(error));
    release_flash();
    exit(1);
}

// A file the device cannot take, in one line.
[[noreturn]] void refuse(const std::string& line) {
    fprintf(stderr, "kelu-sim: %s\n", line.c_str());
    release_flash();
    exit(1);
}

// The run folder and every file in it are the owner's only: the flash holds the device's keys.
void make_run_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create " + dir);
}

// How long a flash another process holds is waited for: one that is ending lets go of it within this (a
// kelu-sim that was killed, and so could not let go itself, keeps it by its mapping until the kernel drops
// that, some time after it was reaped), so only a device still running is refused.
constexpr int kFlashLockWaitMs = 2000;
constexpr int kFlashLockRetryMs = 20;

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Locks the flash's descriptor, waiting up to kFlashLockWaitMs for a lock held; false with errno
// (EWOULDBLOCK: still held).
bool lock_flash(int fd) {
    const int64_t deadline = monotonic_ms() + kFlashLockWaitMs;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || monotonic_ms() >= deadline) return false;
        const timespec pause = {0, kFlashLockRetryMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

constexpr const char* kAclName = "system.posix_acl_access";

// A flash kelu-sim opens by its name becomes the owner's only, through the descriptor it locked: it holds
// the device's keys. Mode 0600 and no access ACL, whose entries would let others in whatever the mode says.
void make_flash_private(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0) fail("cannot open the flash " + name);
    const char* step = nullptr;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        step = "chmod 0600";
    } else if (fgetxattr(fd, kAclName, nullptr, 0) >= 0 && fremovexattr(fd, kAclName) != 0) {
        step = "removing its ACL";
    }
    if (step != nullptr) {
        const int error = errno;
        refuse("the flash " + name + " cannot be made yours only (" + step + ": " + strerror(error) +
               "), so others could read the device's keys in it; name a flash file of your own (a new name " +
               "makes one)");
    }
    if (fstat(fd, &st) != 0) fail("cannot open the flash " + name);
    if ((st.st_mode & 07777) != 0600) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        refuse("the flash " + name + " cannot be made yours only (its file system keeps mode " + mode +
               "), so others could read the device's keys in it; name a flash file on a file " +
               "system that keeps modes (in your home folder)");
    }
}

// The network processor's flash (erased when new): the descriptor given, or the file opened once, not
// through a symlink, made private and mapped from the descriptor it was locked on.
void open_flash(const Options& o) {
    const bool named = o.flash_fd < 0;
    const int fd = named ? open(o.flash.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)
                         : o.flash_fd;
    if (fd < 0 && errno == ELOOP) refuse("the flash " + o.flash + " is a symlink, not a regular file");
    if (fd < 0) fail("cannot open the flash " + o.flash);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat st;
    if (fstat(fd, &st) != 0) fail("cannot open the flash " + o.flash);
    if (!S_ISREG(st.st_mode)) refuse("the flash " + o.flash + " is something else, not a regular file");
    // Two devices on one flash would corrupt each other's data. The lock is on the descriptor that is
    // mapped, so the file locked is the file mapped; a caller's lock on the same open file is kept.
    if (!lock_flash(fd)) {
        if (errno == EWOULDBLOCK) refuse("the flash " + o.flash + " is in use by another device");
        fail("cannot lock the flash " + o.flash);
    }
    g_flash_lock_ours.store(named);
    if (named) make_flash_private(fd, o.flash);
    if (sim_flash_open_descriptor(fd)) return;
    const int error = errno;
    refuse("the flash " + o.flash + " " + sim_flash_open_problem() + ": " + strerror(error));
}

// Power off: SIGINT, SIGTERM and SIGHUP (the terminal that ran it went away) are taken by a thread of their
// own (blocked everywhere else), so that the control socket's clients get the power event before the process
// ends, as for a power_off request.
void* power_switch_thread(void* argument) {
    const sigset_t* set = static_cast<const sigset_t*>(argument);
    int signal_number = 0;
    while (sigwait(set, &signal_number) != 0) {
    }
    sim_endpoint_control_power_off();
    release_flash();  // in case the control socket did not end the process
    _exit(0);
}

void power_off(void* context) {
    (void)context;
    release_flash();
    _exit(0);
}

// A bus fault ends the process after its message (sim_bus_fail).
void bus_fault_ends(const char* message) {
    (void)message;
    release_flash();
}

void install_power_switch() {
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any other thread exists, so all inherit it
    signal(SIGPIPE, SIG_IGN);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, power_switch_thread, &set) != 0) fail("power switch thread");
    pthread_detach(thread);
}

// The log port's file: never through a symlink, only a regular file with no other name (the device's log
// goes to no one else's file), emptied only once it is known to be that; a FIFO is refused, not waited on.
int open_log(const std::string& path) {
    if (path.empty()) return STDOUT_FILENO;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno == ELOOP) {
        refuse("the log " + path + " is a symlink, which is not followed");
    }
    if (fd < 0 && errno == ENXIO) {  // a FIFO nobody reads, which a blocking open would wait on
        refuse("the log " + path + " is not a regular file");
    }
    if (fd < 0) fail("cannot open log " + path);
    struct stat st;
    if (fstat(fd, &st) != 0) fail("cannot open log " + path);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        refuse("the log " + path + " is " +
               (S_ISREG(st.st_mode) ? "a file with another link" : "not a regular file"));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        fail("cannot open log " + path);
    }
    return fd;
}

}  // namespace

// The C library's abort, as the chip's image replaces it: firmware code that calls it (a library giving up)
// crashes the system with "AbortHandler"; the simulator's own code still aborts the process.
extern "C" void abort(void) {  // noreturn, as the C library declares it
    if (vcpu_is_initialised() && vcpu_in_firmware_context()) vorn_crash("AbortHandler");
    release_flash();
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // The air's scenario: a file that does not parse or holds anything unknown is a bad argument.
    if (!options.scenario.empty()) {
        std::string reason;
        if (!netproc_scenario_load(options.scenario, &reason)) {
            fprintf(stderr, "kelu-sim: bad --scenario: %s\n", reason.c_str());
            exit(kExitBadArguments);
        }
    }
    // The scenario's TAP devices, before any endpoint thread runs.
    char tap_reason[160];
    if (!netproc_air_open_taps(tap_reason, sizeof tap_reason)) {
        fprintf(stderr, "kelu-sim: %s\n", tap_reason);
        exit(1);
    }
    netproc_control_install();  // the fault operations, on the control socket from its first client
    install_power_switch();
    sim_bus_set_fault_hook(bus_fault_ends);
    make_run_dir(options.run_dir);
    open_flash(options);
    const int log_fd = open_log(options.log);
    if (!sim_endpoint_link_open(options.link.c_str())) fail("cannot listen on " + options.link);
    if (!sim_endpoint_control_open(options.control.c_str(), power_off, nullptr))
        fail("cannot listen on " + options.control);
    // In the run folder whatever --control says: the host's daemon finds it there.
    const std::string clock_path = options.run_dir + "/clock.sock";
    if (!sim_endpoint_control_clock_open(clock_path.c_str(), options.speed))
        fail("cannot listen on " + clock_path);
    if (!netproc_air_open((options.run_dir + "/air.sock").c_str())) fail("cannot open the air's socket");
    if (!netproc_ble_phone_open((options.run_dir + "/ble.sock").c_str()))
        fail("cannot open the BLE air's socket");
    if (!matter_controller_open((options.run_dir + "/matter.sock").c_str()))
        fail("cannot open the Matter controller's socket");
    // --wait-for-host: the chip stays in reset until the host connects to the link.
    if (options.wait_for_host) {
        fprintf(stderr, "kelu-sim: waiting for the host on the link socket\n");
        sim_endpoint_link_wait_for_host();
    }

    // Everything the host side needs is set up: from here this thread is the chip's reset context, and its
    // allocations are the firmware's.
    VcpuConfig config;
    vcpu_config_default(&config);
    config.clock_mode = VcpuClockPaced;
    config.pace_factor = options.speed;
    config.core_clock_hz = kResetClockHz;
    config.halt_action = options.halt_on_crash ? VcpuHaltStay : VcpuHaltExit;
    config.halt_exit_status = kExitCrash;
    config.on_halt = sim_endpoint_control_halted;
    config.before_exit = release_flash;
    vcpu_init(&config);

    SimBoardConfig board;
    sim_board_config_default(&board);
    board.reset_core_clock_hz = kResetClockHz;
    board.log_fd = log_fd;
    sim_board_reset(&board);
    chip_sdk_sim_reset();
    chip_sdk_wifi_sim_reset();
    netproc_reset();                  // the network processor off, its air as the scenario sets it up
    sim_endpoint_control_power_on();  // what the control socket's clients hold (a button) is on the pins now
    vorn_hal_sim_install_vectors();
    RSI_Default_Reset_Handler();
    release_flash();
    return 0;
}
