/*
 * Checks the version record and its accessors, then compares the hash and dirty flag with what git
 * reports for the source tree. The git checks run shell commands through run and take the tree
 * from the environment. They skip when git gives no commit, so the other tests still work outside
 * a checkout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "version.h"

namespace {

// Returns the command's standard output without trailing line ends. The exit status is ignored, so
// callers see a failed command only as empty or missing output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string source_dir() {
    const char* s = std::getenv("KELU_SOURCE_DIR");
    return s ? s : ".";
}

}  // namespace

TEST(Version, RecordIsConstantAndMarked) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v, version_get());
    EXPECT_EQ(v->magic, VERSION_MAGIC);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 65);
    EXPECT_STREQ(version_get_firmware_origin(v), "Official");
}

// A null record is accepted and gives the same texts as the built-in one. The texts are compared
// by content, so the pointers may differ.
TEST(Version, NullRecordAnswersBuildConstants) {
    const Version* v = version_get();
    EXPECT_STREQ(version_get_githash(nullptr), version_get_githash(v));
    EXPECT_STREQ(version_get_gitbranch(nullptr), version_get_gitbranch(v));
    EXPECT_STREQ(version_get_builddate(nullptr), version_get_builddate(v));
    EXPECT_STREQ(version_get_version(nullptr), version_get_version(v));
    EXPECT_STREQ(version_get_git_origin(nullptr), version_get_git_origin(v));
    EXPECT_EQ(version_get_target(nullptr), 65);
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_STREQ(version_get_gitbranchnum(v), "0");
}

TEST(Version, BuildDateIsIsoDay) {
    std::string d = version_get_builddate(nullptr);
    // Stops here on a wrong length, since positions 4 and 7 below must be the dashes of a
    // ten-character date.
    ASSERT_EQ(d.size(), 10u);
    for (size_t i = 0; i < d.size(); i++) {
        if (i == 4 || i == 7)
            EXPECT_EQ(d[i], '-');
        else
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(d[i]))) << d;
    }
}

// The hash is what the link's start-up handshake compares with the host's, so
// it must be the checkout's own commit and the same text the host tool reads.
TEST(Version, HashIsTheCheckoutsCommit) {
    std::string src = source_dir();
    // git may return more than 8 digits when 8 are ambiguous, so the result is cut to the length
    // of the stored hash.
    std::string head = run("git -C '" + src + "' rev-parse --short=8 HEAD 2>/dev/null").substr(0, 8);
    std::string hash = version_get_githash(nullptr);
    ASSERT_EQ(hash.size(), 8u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
    if (head.empty()) GTEST_SKIP() << "not a git checkout";
    EXPECT_EQ(hash, head);

    const char* bin = std::getenv("KELU_BINARY_DIR");
    // Must stop the test on null, because building a std::string from a null pointer is undefined.
    ASSERT_NE(bin, nullptr);
    std::ifstream f(std::string(bin) + "/git_hash");
    std::string from_file;
    std::getline(f, from_file);
    EXPECT_EQ(from_file, hash);
}

TEST(Version, DirtyFlagFollowsWorkTree) {
    std::string src = source_dir();
    // Untracked files are left out, so only changes to tracked files count as dirty.
    std::string status = run("git -C '" + src + "' status --porcelain --untracked-files=no 2>/dev/null");
    // An empty status can mean a clean tree or a failed command; asking for the commit tells the
    // two apart.
    std::string head = run("git -C '" + src + "' rev-parse HEAD 2>/dev/null");
    if (head.empty()) GTEST_SKIP() << "not a git checkout";
    EXPECT_EQ(version_get()->build_is_dirty, !status.empty());
}
