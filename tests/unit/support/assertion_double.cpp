/*
 * Throws AssertionFailed from a failed check, so the code after it never runs.
 */
#include "assertion_double.h"

#include "assertions.h"

void AssertionFailure(char const* file, unsigned line) { throw AssertionFailed{file, line}; }
