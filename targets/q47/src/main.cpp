#include "version.h"

// Until the runtime's start-up arrives the image only carries the version
// record, so the link check covers everything built so far.
int main() {
    volatile const Version* v = version_get();
    (void)v;
    for (;;) {
    }
}
