// The system commands in a shell on one end of a pipe, in stepped time: when
// top redraws and when it returns, log's level and its sink that never holds
// up logging, uptime's fields, and netstat's columns over a running stack.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "check.h"
#include "cli_commands.h"
#include "hal_board.h"
#include "kernel.h"
#include "log.h"
#include "lwip/ip_addr.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "netstat_cli.h"
#include "network.h"
#include "record.h"
#include "shell_fixture.h"
#include "test_thread.h"
#include "thread.h"
#include "vorn_hal_random.h"
#include "vorn_test.h"

namespace {

// Output that ends in this text shows that the command has returned. The prompt brings its own
// line break, so "01s" in the uptime test is followed by it directly.
const char kPrompt[] = "\r\n917>: ";
// Moves the cursor to row 1, column 1. A repeating top sends it at the start of a screen, which is
// how the tests tell one redraw from the next.
const char kHome[] = "\e[1;1H";

// The caller takes over the registry; the tests hand it to a ScopedRegistry. Netstat is not in it,
// since its functions are called directly below.
CliRegistry* commands_registry() {
    CliRegistry* registry = cli_registry_alloc();
    cli_registry_add_command_ex(registry, "top", 0, cli_command_top, nullptr, 2048);
    cli_registry_add_command_ex(registry, "log", 0, cli_command_log, nullptr, 2048);
    cli_registry_add_command_ex(registry, "uptime", 0, cli_command_uptime, nullptr, 2048);
    cli_registry_add_command_ex(registry, "echo", 0, cli_command_echo, nullptr, 2048);
    return registry;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character after a hit, not by the needle's length, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The size has to be compared first: for a text shorter than the tail the subtraction would
    // wrap round and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CliCommands, TopWithZeroOrANegativeIntervalDrawsOneScreenAndReturns) {
    struct Case {
        const char* line;
        bool home;
    };
    // Both lines draw a single screen, but only the negative interval moves the cursor home before
    // it.
    const Case cases[] = {{"top 0\r", false}, {"top -5\r", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        test_thread_run([&] {
            ScopedRegistry registry(commands_registry());
            ShellFixture shell(registry);
            const std::string out = shell.session(c.line);
            EXPECT_EQ(count(out, "Threads: "), 1u) << shell_visible(out);
            EXPECT_EQ(out.find(kHome) != std::string::npos, c.home) << shell_visible(out);
            // The sequence clears from the cursor to the end of the screen. The prompt right
            // behind it shows that top returned without waiting for a key.
            EXPECT_TRUE(ends_with(out, std::string("\e[0J") + kPrompt)) << shell_visible(out);
            // The caller runs; the shell waits for it.
            EXPECT_NE(out.find(" top                  Running "), std::string::npos) << shell_visible(out);
            EXPECT_NE(out.find(" CliShell             Blocked "), std::string::npos) << shell_visible(out);
        });
    }
}

// The ticks at which each screen began (its cursor-home sequence arrived),
// reading the shell's output for duration_ms.
std::vector<uint32_t> screen_starts(ShellFixture& shell, uint32_t duration_ms) {
    std::vector<uint32_t> starts;
    std::string out;
    // Counts one tick as one millisecond.
    const uint32_t end = vorn_get_tick() + duration_ms;
    while (vorn_get_tick() < end) {
        // A start is stamped when it is read, so the recorded tick can trail its arrival by about
        // one such step.
        vorn_delay_ms(5);
        const size_t waiting = pipe_bytes_available(shell.terminal());
        if (waiting == 0) continue;
        const size_t searched = out.size() < sizeof kHome ? 0 : out.size() - sizeof kHome;
        std::string chunk(waiting, '\0');
        // Cuts the chunk to what was really received, so that no padding zeros get into the
        // searched text.
        chunk.resize(pipe_receive(shell.terminal(), &chunk[0], waiting));
        out += chunk;
        for (size_t at = out.find(kHome, searched); at != std::string::npos; at = out.find(kHome, at + 1))
            starts.push_back(vorn_get_tick());
    }
    return starts;
}

TEST(CliCommands, TopRedrawsAtItsIntervalUntilCtrlC) {
    struct Case {
        const char* line;
        uint32_t interval_ms;
    };
    // A first word that is empty or not a number keeps the default.
    const Case cases[] = {{"top\r", 1000}, {"top x\r", 1000}, {"top  5\r", 1000}, {"top 300\r", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        test_thread_run([&] {
            ScopedRegistry registry(commands_registry());
            ShellFixture shell(registry);
            shell.type(c.line);
            // Three and a half intervals hold four starts. For 300 ms the window is 1050 ms, with
            // screens at about 0, 300, 600 and 900; the half interval leaves room for the time
            // spent drawing.
            const std::vector<uint32_t> starts = screen_starts(shell, 3 * c.interval_ms + c.interval_ms / 2);
            ASSERT_EQ(starts.size(), 4u);
            // Each screen the interval after the previous one ended; drawing
            // one takes a few ms.
            for (size_t i = 1; i < starts.size(); ++i) {
                EXPECT_GE(starts[i] - starts[i - 1], c.interval_ms);
                EXPECT_LE(starts[i] - starts[i - 1], c.interval_ms + 150);
            }
            // Ctrl+C ends it within one polling slice, without an echo.
            const uint32_t before = vorn_get_tick();
            shell.type("\x03");
            const std::string end = shell.read(150);
            EXPECT_TRUE(ends_with(end, kPrompt)) << shell_visible(end);
            EXPECT_EQ(end.find("^C"), std::string::npos);
            EXPECT_LE(vorn_get_tick() - before, 100u + 150u + 150u);
        });
    }
}

// Ctrl+C to a command that polls every 100 ms; what it printed then.
std::string stop(ShellFixture& shell) {
    shell.type("\x03");
    // The read has to outlast one polling interval. Otherwise the command might not have seen the
    // key yet, and its last output and the prompt would be missed.
    return shell.read(CLI_COMMANDS_POLL_MS + 50);
}

TEST(CliCommands, LogListsTheLevelsForAnythingButALevelName) {
    test_thread_run([] {
        ScopedRegistry registry(commands_registry());
        ShellFixture shell(registry);
        const std::string list =
            "<log> \u2014 start logging using the current level from the system settings\r\n"
            "<log error> \u2014 only critical errors and other important messages\r\n"
            "<log warn> \u2014 non-critical errors and warnings including <log error>\r\n"
            "<log info> \u2014 non-critical information including <log warn>\r\n"
            "<log default> \u2014 the default system log level (equivalent to <log info>)\r\n"
            "<log debug> \u2014 debug information including <log info> (may impact system performance)\r\n"
            "<log trace> \u2014 system traces including <log debug> (may impact system performance)\r\n";
        // A level must be the whole argument and in lower case, so "INFO" and "warn x" get the
        // list just as "?" does.
        for (const char* line : {"log ?", "log INFO", "log warn x"}) {
            SCOPED_TRACE(line);
            // The prompt straight after the list shows that the command returned and did not start
            // logging.
            EXPECT_EQ(shell.session(std::string(line) + "\r"), std::string(line) + "\r\n" + list + kPrompt);
        }
    });
}

TEST(CliCommands, LogShowsRecordsAtItsLevelAndRestoresTheLevel) {
    test_thread_run([] {
        // Debug differs from both levels set below, warn and info, so a level that was not
        // restored would be noticed.
        vorn_log_set_level(VornLogLevelDebug);
        ScopedRegistry registry(commands_registry());
        ShellFixture shell(registry);
        // No prompt at the end: the command goes on running and showing records until Ctrl+C.
        EXPECT_EQ(shell.session("log warn\r"),
                  "log warn\r\nCurrent log level: warn\r\nUse <log ?> to list available log levels\r\n"
                  "Press CTRL+C to stop...\r\n");
        // The records come from the test's thread while the command runs in the shell. At level
        // warn the debug record must not appear.
        VORN_LOG_D("Probe", "hidden");
        VORN_LOG_W("Probe", "shown %d", 7);
        const std::string records = shell.read();
        EXPECT_EQ(records.find("hidden"), std::string::npos) << records;
        // The match begins at the level letter and leaves open what the log puts before it.
        EXPECT_NE(records.find("[W][Probe] \e[0mshown 7\r\n"), std::string::npos) << records;
        // Exactly the prompt: no echo of the key, and no line about dropped bytes because the
        // reader kept up.
        EXPECT_EQ(stop(shell), kPrompt);
        EXPECT_EQ(vorn_log_get_level(), VornLogLevelDebug);
        // Without a level it keeps the current one; default is stored as info.
        EXPECT_NE(shell.session("log\r").find("Current log level: debug\r\n"), std::string::npos);
        EXPECT_EQ(stop(shell), kPrompt);
        EXPECT_NE(shell.session("log default\r").find("Current log level: info\r\n"), std::string::npos);
        EXPECT_EQ(stop(shell), kPrompt);
        EXPECT_EQ(vorn_log_get_level(), VornLogLevelDebug);
    });
}

TEST(CliCommands, LogNeverHoldsUpLoggingWhenTheReaderStops) {
    test_thread_run([] {
        vorn_log_set_level(VornLogLevelDebug);
        ScopedRegistry registry(commands_registry());
        ShellFixture shell(registry);
        shell.session("log\r");
        // Nobody reads the shell: far more than the pipe holds, and no record
        // waits for room (a wait would be a 100 ms poll at least, or for ever).
        const uint32_t before = vorn_get_tick();
        // The text of a record is 37 characters long, so 200 of them make at least 7400 bytes
        // before any prefix. All of them together get 60 ticks, less than a single 100 ms wait
        // would take.
        for (int i = 0; i < 200; ++i) VORN_LOG_I("Probe", "record %03d of a reader that went away", i);
        EXPECT_LE(vorn_get_tick() - before, 60u);
        // In an interrupt the sink does nothing at all.
        vorn_test_run_in_interrupt([] { vorn_log_tx(reinterpret_cast<const uint8_t*>("irq!"), 4); });
        const std::string kept = shell.read();
        EXPECT_EQ(kept.find("irq!"), std::string::npos);
        // What came first is kept and what finds no room is lost: the first record is in the
        // output, the last one is not.
        EXPECT_NE(kept.find("record 000 "), std::string::npos);
        EXPECT_EQ(kept.find("record 199 "), std::string::npos);
        const std::string end = stop(shell);
        // The loss is reported when the command ends, ahead of the prompt.
        EXPECT_NE(end.find(" log bytes dropped\r\n"), std::string::npos) << shell_visible(end);
        EXPECT_TRUE(ends_with(end, kPrompt));
    });
}

TEST(CliCommands, UptimeFields) {
    test_thread_run([] {
        ScopedRegistry registry(commands_registry());
        ShellFixture shell(registry);
        // 1 min 1 s after start, whatever start-up took.
        const uint32_t target = 61u * 1000u + 200u;
        vorn_delay_ms(target - vorn_get_tick());
        EXPECT_EQ(shell.session("uptime\r"), std::string("uptime\r\nUptime: 00d 00h 01m 01s") + kPrompt);
        EXPECT_EQ(shell.session("echo\r"), std::string("echo\r\n\r\n") + kPrompt);
        // One space separates the command from its arguments; the second belongs to the text and
        // is printed.
        EXPECT_EQ(shell.session("echo  x\r"), std::string("echo  x\r\n x\r\n") + kPrompt);
    });
}

TEST(Netstat, AddressColumnsAndStateNames) {
    ip_addr_t any;
    ip_addr_set_zero(&any);
    ip_addr_t link_local;
    ASSERT_TRUE(ipaddr_aton("fe80::1", &link_local));
    // Gives the longest row: 38 characters of address and ":65535" make 44, and the buffer must
    // hold the terminator as well.
    ip_addr_t longest;
    ASSERT_TRUE(ipaddr_aton("2001:db8:1111:2222:3333:4444:5555:6666", &longest));
    struct Case {
        const ip_addr_t* address;
        uint16_t port;
        const char* text;
    };
    // A null address and the all-zero one both become "*", and so does port 0. An IPv6 address
    // gets no brackets, so the port is what follows the last colon.
    const Case cases[] = {
        // The address as lwIP writes it (upper-case hex digits).
        {nullptr, 0, "*:*"},
        {&any, 5540, "*:5540"},
        {&any, 0, "*:*"},
        {&link_local, 80, "FE80::1:80"},
        {&link_local, 0, "FE80::1:*"},
        {&longest, 65535, "2001:DB8:1111:2222:3333:4444:5555:6666:65535"},
    };
    for (const Case& c : cases) {
        char out[NETSTAT_CLI_ADDRESS_SIZE];
        // Filled with a non-zero byte so that a missing terminator shows in the comparison and is
        // not hidden by a zero already there.
        memset(out, 'x', sizeof out);
        netstat_cli_format_ip_port(c.address, c.port, out);
        EXPECT_STREQ(out, c.text);
    }
    // The index is lwIP's state number, from CLOSED at 0 to TIME-WAIT at 10, so the order must not
    // change.
    const char* const names[] = {"CLOSED",      "LISTEN",     "SYN-SENT",   "SYN-RECEIVED",
                                 "ESTABLISHED", "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT",
                                 "CLOSING",     "LAST-ACK",   "TIME-WAIT"};
    for (uint32_t state = 0; state < 11; ++state)
        EXPECT_STREQ(netstat_cli_tcp_state_name(state), names[state]);
    // 11 is the first number past the table. This and the largest value must give a name without
    // reading beyond it.
    EXPECT_STREQ(netstat_cli_tcp_state_name(11), "UNKNOWN");
    EXPECT_STREQ(netstat_cli_tcp_state_name(0xFFFFFFFFu), "UNKNOWN");
}

// Gives the network's start-up the signature of a thread callback.
int32_t network_hook(void*) {
    network_on_system_start();
    return 0;
}

// lwIP starts once per process: in a child. The table goes to the thread's
// standard output, which without a pipe is the log.
TEST(Netstat, TableShowsTheStacksControlBlocks) {
    const VornTestDeath run = vorn_test_run_death([] {
        hal_board_reset();
        vorn_hal_random_init();
        vorn_record_init();
        VornThread* hook = vorn_thread_alloc_ex("Hook thread", 512, network_hook, nullptr);
        vorn_thread_start(hook);
        (void)vorn_record_open("network");
        // The raw lwIP calls below are not thread-safe; outside lwIP's own thread they need the
        // core lock.
        LOCK_TCPIP_CORE();
        struct udp_pcb* udp = udp_new_ip_type(IPADDR_TYPE_V6);
        // The child checks with vorn_check and not with gtest, whose failures would stay in the
        // child; a failed check shows in the status the parent compares with 0.
        vorn_check(udp_bind(udp, IP6_ADDR_ANY, 5540) == ERR_OK);
        struct tcp_pcb* listener = tcp_new_ip_type(IPADDR_TYPE_V6);
        vorn_check(tcp_bind(listener, IP6_ADDR_ANY, 80) == ERR_OK);
        // On success tcp_listen frees the block it was given and returns a smaller one, so the old
        // pointer must be replaced and not used again.
        listener = tcp_listen(listener);
        // Bound but neither listening nor connected, which covers the row with a local port and
        // the state CLOSED.
        struct tcp_pcb* bound = tcp_new_ip_type(IPADDR_TYPE_V6);
        vorn_check(tcp_bind(bound, IP6_ADDR_ANY, 81) == ERR_OK);
        UNLOCK_TCPIP_CORE();
        netstat_cli_print_pcb_table();
        // Pushes the table out of the stdout buffer before the child ends.
        fflush(stdout);
    });
    ASSERT_EQ(run.status, 0) << run.log;
    // The expected order is listener, bound block, UDP. The UDP row has no state, and each line
    // ends by clearing the rest of its terminal row.
    const std::string expected =
        "Proto  Recv-Q Send-Q Local Address          Foreign Address        State\e[0K\r\n"
        "TCP    0      0      *:80                   *:*                    LISTEN\e[0K\r\n"
        "TCP    0      0      *:81                   *:*                    CLOSED\e[0K\r\n"
        "UDP    0      0      *:5540                 *:*                   \e[0K\r\n";
    // Searched for as one piece, since the log may hold other output of the start-up around the
    // table.
    EXPECT_NE(run.log.find(expected), std::string::npos) << run.log;
}

}  // namespace
