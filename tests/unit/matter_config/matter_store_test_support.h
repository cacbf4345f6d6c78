#pragma once

// Fixtures of the configuration-store and key-value-store tests: the object
// store on the flash model (in memory or in a file, for restarts), each run
// in a child process of its own (the store and its record are per process),
// and power cuts at a chosen flash command.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "nvm.h"

/** Runs body on a fresh virtual CPU in a child with the object store started on flash_file (an
 * erased in-memory flash when empty); the test fails when a check inside failed or the child did
 * not end cleanly. */
void store_test_run(const std::function<void()>& body, const std::string& flash_file = std::string());

/** The object store of the running child. */
Nvm* store_nvm();

/** Runs body as store_test_run does, with a power cut armed at flash command at_command (counted from
 * the start of body): the child ends right after the cut. True when the cut came; false when body
 * ran to its end first. */
bool store_test_run_cut(const std::function<void()>& body, const std::string& flash_file,
                        uint32_t at_command);

/** Flash write and erase commands body took (run on a copy of flash_file). */
uint32_t store_test_count_commands(const std::function<void()>& body, const std::string& flash_file);

/** A fresh temporary file name (the file does not exist); removed by the destructor. */
class TempFlashFile {
public:
    TempFlashFile();
    ~TempFlashFile();
    const std::string& path() const {
        return path_;
    }
    /** Copies this file to other. */
    void copy_to(const TempFlashFile& other) const;

private:
    std::string path_;
};

/** The raw object, or empty when missing. */
std::vector<uint8_t> raw_object(uint32_t key);
