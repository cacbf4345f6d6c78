// kelu-sim: the simulated board. Boots the firmware image on the virtual CPU as the chip would: power-on
// reset of every model, the vector table, the chip SDK's reset handler, the firmware's entry.
//
// Endpoints: the log port (the ULP UART model) goes to standard output (or --log FILE); the link port
// (the USART0 model) to the link socket, whose one client is the host. The control socket listens and
// accepts clients; until the board control is modelled it carries no data. Exit status: 0 after
// SIGINT/SIGTERM (power off), 3 after a crash with --on-crash exit, 2 for bad arguments.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "chip_sdk/sim_control.h"
#include "chip_sdk/startup.h"
#include "sim_endpoints/endpoints.h"
#include "sim_models/board.h"
#include "vcpu/vcpu.h"
#include "version.h"
#include "vorn_hal_sim.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr int kExitCrash = 3;
constexpr size_t kFlashBytes = 1u << 20;
constexpr uint32_t kResetClockHz = 40000000;

struct Options {
    std::string run_dir = ".kelu-sim";
    std::string flash;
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
            "usage: kelu-sim [--run-dir DIR] [--flash FILE] [--link PATH] [--control PATH] [--log FILE]\n"
            "                [--wait-for-host] [--speed X] [--on-crash exit|halt] [--scenario FILE] "
            "[--version]\n");
}

[[noreturn]] void bad_arguments(const char* what, const char* value) {
    fprintf(stderr, "kelu-sim: %s%s%s\n", what, value != nullptr ? ": " : "", value != nullptr ? value : "");
    usage(stderr);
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
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) bad_arguments("missing value of", argv[i]);
            return argv[++i];
        };
        if (arg == "--run-dir") {
            o.run_dir = value();
        } else if (arg == "--flash") {
            o.flash = value();
        } else if (arg == "--link") {
            o.link = value();
        } else if (arg == "--control") {
            o.control = value();
        } else if (arg == "--log") {
            o.log = value();
        } else if (arg == "--wait-for-host") {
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
            print_version();
            exit(0);
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            exit(0);
        } else {
            bad_arguments("unknown argument", argv[i]);
        }
    }
    if (o.flash.empty()) o.flash = o.run_dir + "/flash.bin";
    if (o.link.empty()) o.link = o.run_dir + "/link.sock";
    if (o.control.empty()) o.control = o.run_dir + "/control.sock";
    return o;
}

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "kelu-sim: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void make_run_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create " + dir);
}

// The network processor's flash: erased (0xFF) when new.
void ensure_flash(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) fail("cannot create " + path);
    static uint8_t erased[4096];
    memset(erased, 0xFF, sizeof erased);
    for (size_t done = 0; done < kFlashBytes; done += sizeof erased) {
        if (write(fd, erased, sizeof erased) != ssize_t(sizeof erased)) fail("cannot write " + path);
    }
    close(fd);
}

int listen_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail("socket path " + path);
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("cannot bind " + path);
    if (listen(fd, 4) != 0) fail("cannot listen on " + path);
    return fd;
}

// Until the models behind them exist, an endpoint accepts one client at a time and drains what it sends.
struct Endpoint {
    int listen_fd;
};

void* endpoint_thread(void* argument) {
    const Endpoint* endpoint = static_cast<const Endpoint*>(argument);
    for (;;) {
        const int client = accept(endpoint->listen_fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[1024];
        while (read(client, buffer, sizeof buffer) > 0) {
        }
        close(client);
    }
    return nullptr;
}

void start_endpoint(Endpoint* endpoint) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, endpoint_thread, endpoint) != 0) fail("endpoint thread");
    pthread_detach(thread);
}

void power_off(int signal_number) {
    (void)signal_number;
    _exit(0);
}

void install_power_switch() {
    struct sigaction action {};
    action.sa_handler = power_off;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int open_log(const std::string& path) {
    if (path.empty()) return STDOUT_FILENO;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open log " + path);
    return fd;
}

Endpoint g_control;

}  // namespace

// The C library's abort, as the chip's image replaces it: firmware code that calls it (a library giving up)
// crashes the system with "AbortHandler"; the simulator's own code still aborts the process.
extern "C" [[noreturn]] void abort(void) {
    if (vcpu_is_initialised() && vcpu_in_firmware_context()) vorn_crash("AbortHandler");
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(134);
}

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    install_power_switch();
    make_run_dir(options.run_dir);
    ensure_flash(options.flash);
    const int log_fd = open_log(options.log);
    if (!sim_endpoint_link_open(options.link.c_str())) fail("cannot listen on " + options.link);
    g_control.listen_fd = listen_unix(options.control);
    start_endpoint(&g_control);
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
    vcpu_init(&config);

    SimBoardConfig board;
    sim_board_config_default(&board);
    board.reset_core_clock_hz = kResetClockHz;
    board.log_fd = log_fd;
    sim_board_reset(&board);
    chip_sdk_sim_reset();
    vorn_hal_sim_install_vectors();
    RSI_Default_Reset_Handler();
    return 0;
}
