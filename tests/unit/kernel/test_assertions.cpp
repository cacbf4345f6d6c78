// Kernel assertions.
#include <gtest/gtest.h>
