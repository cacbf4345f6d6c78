/*
 * Keeps the build's facts in one constant record, filled at compile time from the VERSION_BUILD
 * macros, and hands out its fields through getters, of which those going through version_or_build
 * read this record when given null.
 */
#include "version.h"

#include "version_build.h"

static const char version_firmware_origin[] = "Official";

// The values are positional, so their order must follow the fields of Version; swapping two
// neighbouring strings would still compile and only mislabel them.
static const Version version_record = {
    VERSION_MAGIC,
    1,
    1,
    VERSION_BUILD_GIT_HASH,
    VERSION_BUILD_GIT_BRANCH,
    VERSION_BUILD_DATE,
    VERSION_BUILD_VERSION,
    VERSION_BUILD_TARGET,
    VERSION_BUILD_IS_DIRTY,
    version_firmware_origin,
    VERSION_BUILD_GIT_ORIGIN,
};

const Version* version_get(void) {
    return &version_record;
}

static const Version* version_or_build(const Version* v) {
    return v ? v : &version_record;
}

const char* version_get_githash(const Version* v) {
    return version_or_build(v)->git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return version_or_build(v)->git_branch;
}

// The record has no field for a branch number, so the argument is not used.
const char* version_get_gitbranchnum(const Version* v) {
    (void)v;
    return "0";
}

const char* version_get_builddate(const Version* v) {
    return version_or_build(v)->build_date;
}

const char* version_get_version(const Version* v) {
    return version_or_build(v)->version;
}

uint8_t version_get_target(const Version* v) {
    return version_or_build(v)->target;
}

// A null record is taken as an official build: never dirty.
bool version_get_dirty_flag(const Version* v) {
    return v ? v->build_is_dirty : false;
}

const char* version_get_firmware_origin(const Version* v) {
    return version_or_build(v)->firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return version_or_build(v)->git_origin;
}
