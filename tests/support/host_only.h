#pragma once
// A test that holds the host's own answers (its error texts, its links, its
// profile folders) says so in its first line, with the reason; the Windows
// build of the portable tests then reports it as skipped, with that reason,
// instead of leaving it to a list kept elsewhere.
#include <gtest/gtest.h>

#ifdef _WIN32
#define KY_HOST_ONLY(reason) GTEST_SKIP() << "host only: " << (reason)
#else
#define KY_HOST_ONLY(reason) static_cast<void>(reason)
#endif
