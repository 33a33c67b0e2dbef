// Test builds only: trust the test certificate for the local Pravel.
#pragma once

#include <webkit2/webkit2.h>

namespace ktl::shell {

// In a build made with a test certificate (KTL_TEST_CERT), makes the web
// context accept it for the Pravel host and 127.0.0.1. In normal builds it
// does nothing: only the system's trust applies.
void trust_test_certificate(WebKitWebContext* context);

}  // namespace ktl::shell
