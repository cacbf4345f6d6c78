// Counts of the stack's fixed resources.

#include <string.h>

#include <system/SystemStats.h>

namespace chip {
namespace System {
namespace Stats {

namespace {
// Keeps a current count and a highest count for each resource, with labels under the same index;
// Increment raises both as needed, Decrement lowers only the current one, and the getters expose
// the arrays themselves.
count_t sResourcesInUse[kNumEntries];
count_t sHighWatermarks[kNumEntries];
const Label kStrings[kNumEntries] = {
    "SystemLayer_NumPacketBufs", "SystemLayer_NumTimers",   "InetLayer_NumUDPEps",
    "InetLayer_NumTCPEps",       "ExchangeMgr_NumContexts", "ExchangeMgr_NumUMHandlers",
};
}  // namespace

count_t* GetResourcesInUse() {
    return sResourcesInUse;
}

count_t* GetHighWatermarks() {
    return sHighWatermarks;
}

const Label* GetStrings() {
    return kStrings;
}

void Increment(unsigned entry) {
    if (entry >= kNumEntries) return;
    sResourcesInUse[entry]++;
    if (sResourcesInUse[entry] > sHighWatermarks[entry]) sHighWatermarks[entry] = sResourcesInUse[entry];
}

// A count already at zero stays there, and an unknown entry is ignored, as in Increment.
void Decrement(unsigned entry) {
    if (entry >= kNumEntries || sResourcesInUse[entry] == 0) return;
    sResourcesInUse[entry]--;
}

void ResetForTesting() {
    memset(sResourcesInUse, 0, sizeof sResourcesInUse);
    memset(sHighWatermarks, 0, sizeof sHighWatermarks);
}

}  // namespace Stats
}  // namespace System
}  // namespace chip
