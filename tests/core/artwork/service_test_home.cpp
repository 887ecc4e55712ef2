/*
 * Registers a global test environment during static initialization, ahead of RUN_ALL_TESTS.
 */
#include "support/service_test_home.h"

namespace {
// googletest owns this pointer; never delete it.
testing::Environment* const test_home =
    testing::AddGlobalTestEnvironment(new test_support::service_test_home);
}
