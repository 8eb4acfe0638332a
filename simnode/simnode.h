// The simulated database node for tests and the demo: a Scenario says what to
// answer, a Server speaks the MySQL client/server protocol on loopback and
// answers from it.
#pragma once

#include "simnode/scenario.h"  // IWYU pragma: export
#include "simnode/server.h"    // IWYU pragma: export
