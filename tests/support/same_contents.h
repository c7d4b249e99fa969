/*
 * Byte comparison of two files, a few MiB at a time: the tests compare
 * files of hundreds of MiB, also under the sanitizers, and report the first
 * byte that differs rather than the files themselves.
 */
#ifndef ZANDONFS_TEST_SAME_CONTENTS_H
#define ZANDONFS_TEST_SAME_CONTENTS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zandonfs::test {

/* Equal lengths and equal bytes. */
::testing::AssertionResult SameContents(const std::string &a, const std::string &b);
/* Equal first `length` bytes (both files at least that long). */
::testing::AssertionResult SameContents(const std::string &a, const std::string &b, uint64_t length);

}  // namespace zandonfs::test

#endif
