#include "event_loop_link.h"

#include "check.h"

// Stands in until the event loop is linked into the image: its strong
// definition replaces this one. No item can be linked without it, so there
// is nothing to queue.
__attribute__((weak)) void vorn_event_loop_link_notify(VornEventLoopLink* link, VornEventLoopEvent event) {
    vorn_assert(link != NULL);
    if (event != VornEventLoopEventIn && event != VornEventLoopEventOut) vorn_crash(NULL);
    vorn_assert(!vorn_event_loop_link_is_linked(link));
}
