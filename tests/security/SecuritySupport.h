// Support of the security tests: the fixture of the fault tests (a started library on a
// temporary root, the domain configuration reset, a log capture) under the name SecurityTest.
#pragma once

#include "faults/FaultSupport.h"

namespace nivextest {

using SecurityTest = FaultTest;

}  // namespace nivextest
