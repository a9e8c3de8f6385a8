#pragma once

#include <gtest/gtest.h>
#include <string>

// Names each instance of a parameterised test after the `name` member of its case, so
// that ctest lists cases by what they check.
struct case_name {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};
