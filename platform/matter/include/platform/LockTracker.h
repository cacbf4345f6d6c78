#pragma once

// The stack's check that the caller holds the stack lock; a caller without
// it stops the system (the code would race the Matter thread).

namespace chip {
namespace Platform {
namespace Internal {
void AssertChipStackLockedByCurrentThread(const char* file, int line);
}  // namespace Internal
}  // namespace Platform
}  // namespace chip

#define assertChipStackLockedByCurrentThread() \
    ::chip::Platform::Internal::AssertChipStackLockedByCurrentThread(__FILE__, __LINE__)
