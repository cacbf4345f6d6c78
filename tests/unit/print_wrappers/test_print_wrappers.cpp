/*
 * Drives the wrapped stdio calls and the assertion entry from runtime threads, from the bare test
 * task and from plain host code, and checks where the characters end up in each case. Bodies run
 * through vorn_test_run, and in_thread adds a runtime thread that it joins before returning. Once
 * registered, capture and feed sit at the far ends of that thread's standard output and input. The
 * bodies only collect values into locals of the test; the expectations run after the simulated run
 * is over.
 */
#include <gtest/gtest.h>

#include <assert.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "thread.h"
#include "vorn_test.h"

// Under the GNU linker's --wrap option, calls to __assert_func resolve to this name. The
// declaration lets a test call it directly.
extern "C" void __wrap___assert_func(const char* file, int line, const char* function,
                                     const char* expression);

namespace {

// Results are checked after the thread has ended: a failing expectation
// inside it would print to the thread's own standard output.
struct Output {
    std::string text;
    // One entry per callback call, so a test can see when a flush happened and not only what was
    // written.
    std::vector<std::string> blocks;
};

void capture(const char* data, size_t size, void* context) {
    Output* out = static_cast<Output*>(context);
    out->text.append(data, size);
    out->blocks.emplace_back(data, size);
}

struct Input {
    std::string text;
};

size_t feed(char* buffer, size_t size, uint32_t, void* context) {
    Input* in = static_cast<Input*>(context);
    // Bytes handed over are erased from the source, so the next call goes on where this one
    // stopped. An empty source gives 0, which the reading calls turn into -1.
    size_t n = in->text.size() < size ? in->text.size() : size;
    memcpy(buffer, in->text.data(), n);
    in->text.erase(0, n);
    return n;
}

int32_t run_body(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    return 0;
}

void in_thread(const std::function<void()>& body) {
    // The thread borrows body by address, which holds only because the join below comes before
    // this function returns.
    VornThread* thread =
        vorn_thread_alloc_ex("Printer", 16384, run_body, const_cast<std::function<void()>*>(&body));
    vorn_thread_start(thread);
    vorn_thread_join(thread);
    vorn_thread_free(thread);
}

int format_va(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Reaches vsnprintf through a va_list, so that entry is covered as well as snprintf.
int format_va(char* buffer, size_t size, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int count = vsnprintf(buffer, size, format, va);
    va_end(va);
    return count;
}

TEST(PrintWrappers, StandardOutputOfARuntimeThread) {
    Output out;
    std::vector<int> results;
    size_t blocks_before_line = 0, blocks_after_fflush_other = 0;
    vorn_test_run([&] {
        in_thread([&] {
            vorn_thread_set_stdout_callback(capture, &out);
            // No newline yet, so the text stays in the thread's buffer; only the fflush(stdout)
            // below hands "abc" to the callback as a block.
            results.push_back(printf("abc"));
            results.push_back(fflush(stderr));  // other streams: nothing flushed
            blocks_after_fflush_other = out.blocks.size();
            results.push_back(fflush(stdout));
            results.push_back(printf("n=%d\n", 5));
            results.push_back(puts("hi"));
            results.push_back(putchar('x'));
            results.push_back(putc('y', stderr));  // every stream is standard output
            blocks_before_line = out.blocks.size();
            // Counts 3 although only "z" and the newline reach the callback: the NUL is included
            // in the result.
            results.push_back(printf("%c%c\n", 'z', 0));  // a NUL is not printed
        });
    });
    EXPECT_EQ(out.text, "abcn=5\nhi\nxyz\n");
    EXPECT_EQ(blocks_after_fflush_other, 0u);
    EXPECT_EQ(out.blocks.front(), "abc");
    EXPECT_EQ(blocks_before_line, 5u);  // "abc", "n=5", "\n", "hi", "\n": "xy" waits for its line
    // In call order: "abc" is 3, both flushes 0, "n=5\n" 4, "hi" with its newline 3. putchar and
    // putc give 1, the number of characters written, where standard C would return the character
    // itself.
    EXPECT_EQ(results, std::vector<int>({3, 0, 0, 4, 3, 1, 1, 3}));
}

TEST(PrintWrappers, StandardInputOfARuntimeThread) {
    std::vector<int> results;
    // 0xE9 does not fit a signed char, so getting 0xE9 back, and not a negative number, shows that
    // bytes are returned unsigned. The escape ends before q, which is no hex digit, so the input
    // is two bytes.
    Input in{"\xE9q"};
    vorn_test_run([&] {
        in_thread([&] {
            results.push_back(getchar());  // no input source
            vorn_thread_set_stdin_callback(feed, &in);
            results.push_back(getchar());
            results.push_back(fgetc(stderr));
            results.push_back(fgetc(stdin));
            results.push_back(getc(stdin));  // nothing left
        });
    });
    // The -1 from stderr uses up no input: 'q' is still there for the stdin read after it.
    EXPECT_EQ(results, std::vector<int>({-1, 0xE9, -1, 'q', -1}));
}

TEST(PrintWrappers, ThreadWithoutWriterPrintsToTheLog) {
    vorn_test_run([] { in_thread([] { printf("svc %d\n", 7); }); });
    EXPECT_EQ(vorn_test_log(), "svc 7\n");
}

TEST(PrintWrappers, BufferFormattingUsesTheFirmwareEngineInFirmwareOnly) {
    // volatile hides the value from the compiler, which could otherwise work out the formatted
    // text at build time and leave no call to test.
    void* volatile pointer = reinterpret_cast<void*>(0x1234);
    // nul starts full of 'x', so a zero in its first byte can only have been written by the
    // formatter.
    char firmware[16] = {}, nul[4] = {'x', 'x', 'x', 'x'}, cut[4] = {};
    int nul_count = 0, cut_count = 0;
    vorn_test_run([&] {
        snprintf(firmware, sizeof firmware, "%p", pointer);
        volatile char zero = 0;
        nul_count = snprintf(nul, sizeof nul, "%c", zero);
        cut_count = format_va(cut, sizeof cut, "%d", 1234567890);
    });
    EXPECT_STREQ(firmware, "00001234");  // 8 uppercase digits, no prefix
    EXPECT_EQ(nul_count, 1);
    EXPECT_EQ(nul[0], '\0');
    EXPECT_EQ(cut_count, 10);
    // Ten digits meet a buffer of four: three are kept, the fourth byte is the terminator, and the
    // count still reports the full 10.
    EXPECT_STREQ(cut, "123");

    char host[16] = {};
    snprintf(host, sizeof host, "%p", pointer);
    EXPECT_STREQ(host, "0x1234");  // the host's own
}

TEST(PrintWrappers, HostCodeAndBareKernelTasksKeepTheHostStdout) {
    testing::internal::CaptureStdout();
    printf("host %d\n", 42);
    puts("line");
    putchar('!');
    fflush(stdout);
    vorn_test_run([] {
        printf("kernel task %d\n", 1);  // the test task has no runtime thread
        fflush(stdout);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "host 42\nline\n!kernel task 1\n");
    EXPECT_EQ(vorn_test_log(), "");
}

TEST(PrintWrappers, FailedAssertionCrashesWithTheExpression) {
    const struct {
        const char* name;
        void (*body)();
        const char* text;
    } cases[] = {
        {"assert",
         [] {
             // volatile keeps the comparison a run-time one.
             volatile int value = 1;
             assert(value == 2);
         },
         "value == 2"},
        {"newlib's entry", [] { __wrap___assert_func("file.c", 12, "f", "ready && count > 0"); },
         "ready && count > 0"},
    };
    for (const auto& c : cases) {
        VornTestDeath death = vorn_test_run_death(c.body);
        EXPECT_EQ(death.status, 3) << c.name;
        EXPECT_NE(death.log.find(c.text), std::string::npos) << c.name << "\n" << death.log;
        EXPECT_NE(death.log.find("[CRASH]"), std::string::npos) << c.name;
    }
}

}  // namespace
