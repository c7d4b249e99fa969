/* Parameterised cases are named after their `name` field. */
#ifndef ZANDONFS_TEST_TOOLS_CASE_NAME_H
#define ZANDONFS_TEST_TOOLS_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

namespace zandonfs::host {

struct CaseName {
   template <typename T>
   std::string operator()(const ::testing::TestParamInfo<T> &p) const
   {
      return p.param.name;
   }
};

}  // namespace zandonfs::host

#endif
