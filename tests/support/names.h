// Test support: test names made from the descriptions in a table of cases.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qj::testing {

// Every character but ASCII letters and digits becomes "_", as test names require.
inline std::string testName(const char* what) {
  std::string n;
  for (const char* p = what; *p != '\0'; ++p) {
    char ch = *p;
    bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    n += alnum ? ch : '_';
  }
  return n;
}

// Names each case of a parameterized test after its "what" field, which is therefore kept short:
// it is the case's name in every line of ctest's output.
struct CaseName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return testName(info.param.what);
  }
};

}  // namespace qj::testing
