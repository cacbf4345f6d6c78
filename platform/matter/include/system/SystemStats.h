#pragma once

// Counts of the stack's fixed resources in use, with their high-water marks.
// Changed only under the stack lock.

#include <stdint.h>

namespace chip {
namespace System {
namespace Stats {

enum {
    kSystemLayer_NumPacketBufs,
    kSystemLayer_NumTimers,
    kInetLayer_NumUDPEps,
    kInetLayer_NumTCPEps,
    kExchangeMgr_NumContexts,
    kExchangeMgr_NumUMHandlers,
    kNumEntries
};

using count_t = uint16_t;
using Label = const char*;

/** In use now, per entry. */
count_t* GetResourcesInUse();
/** The most ever in use at once, per entry. */
count_t* GetHighWatermarks();
/** A name per entry ("SystemLayer_NumTimers", ...). */
const Label* GetStrings();

void Increment(unsigned entry);
void Decrement(unsigned entry);
/** Puts every count and mark back to 0 (for tests). */
void ResetForTesting();

}  // namespace Stats
}  // namespace System
}  // namespace chip

#define SYSTEM_STATS_INCREMENT(entry) ::chip::System::Stats::Increment(entry)
#define SYSTEM_STATS_DECREMENT(entry) ::chip::System::Stats::Decrement(entry)
