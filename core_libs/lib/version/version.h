#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VERSION_MAGIC 0xBE40

/** The build's version record: one constant of the image. */
typedef struct {
    uint16_t magic;              /**< VERSION_MAGIC */
    uint8_t major;               /**< major number of the record */
    uint8_t minor;               /**< minor number of the record */
    const char* git_hash;        /**< short commit hash, 8 hex characters */
    const char* git_branch;      /**< branch the build came from */
    const char* build_date;      /**< YYYY-MM-DD */
    const char* version;         /**< version text */
    uint8_t target;              /**< hardware target number */
    bool build_is_dirty;         /**< built from a tree with uncommitted changes */
    const char* firmware_origin; /**< "Official" */
    const char* git_origin;      /**< address of the source repository */
} Version;

/** The image's one record (same pointer every call). */
const Version* version_get(void);

/* Each getter answers the build's own value for a null record. */
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
/** Always "0", whatever record is given. */
const char* version_get_gitbranchnum(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);

#ifdef __cplusplus
}
#endif
