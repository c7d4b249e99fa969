/* Names of table-driven test cases: each case record carries its own `name`. */
#ifndef ZANDONFS_TEST_CASE_NAME_H
#define ZANDONFS_TEST_CASE_NAME_H

#include <string>

#include <gtest/gtest.h>

namespace zandonfs::test {

template <typename Case>
std::string
CaseName(const testing::TestParamInfo<Case> &param)
{
   return param.param.name;
}

}  // namespace zandonfs::test

#endif
