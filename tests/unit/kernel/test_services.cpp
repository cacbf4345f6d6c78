// Timers, event groups and stream buffers.
#include <gtest/gtest.h>
