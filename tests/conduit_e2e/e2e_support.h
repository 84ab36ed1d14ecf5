/*
** The conduit's end-to-end tests: their HotSync user and their share of the
** loopback ports, for the shared test support (tests/support).
*/
#ifndef CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H
#define CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H

#include "corvane_test_support.h"

namespace e2e {

using namespace corvane_test;

const char *const kUser = "E2E User";
// Reference servers of the tests.
const char *const kServerPorts = "27100-28499";
// Proxies of the tests.
constexpr int kProxyPortLow = 28500, kProxyPortHigh = 28899;
// scripts/demo takes 28900-28949; ports nothing listens on: 28990-28999.
constexpr int kClosedPortLow = 28990, kClosedPortHigh = 28999;

}  // namespace e2e

#endif  // CORVANE_TESTS_CONDUIT_E2E_SUPPORT_H
