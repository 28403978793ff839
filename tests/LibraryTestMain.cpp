// One program holds the tests of every library layer, so they are built and
// linked once. `library_tests LAYER` runs the tests written in tests/LAYER/
// (ctest runs one layer per test); without LAYER it runs them all. A
// --gtest_filter given as well narrows the layer's tests further.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [gtest options] [LAYER]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    const std::string Folder = std::string("/tests/") + argv[1];
    // The other layers' tests join the negative part of the filter, so that
    // a filter given on the command line still applies.
    std::string Others;
    bool Found = false;
    const ::testing::UnitTest& Unit = *::testing::UnitTest::GetInstance();
    for (int S = 0; S < Unit.total_test_suite_count(); ++S) {
      const ::testing::TestSuite& Suite = *Unit.GetTestSuite(S);
      for (int T = 0; T < Suite.total_test_count(); ++T) {
        const ::testing::TestInfo& Info = *Suite.GetTestInfo(T);
        const std::string File = Info.file();
        const std::string Dir = File.substr(0, File.rfind('/'));
        if (Dir.size() >= Folder.size() && Dir.compare(Dir.size() - Folder.size(), Folder.size(), Folder) == 0) {
          Found = true;
          continue;
        }
        Others += Others.empty() ? "" : ":";
        Others += std::string(Info.test_suite_name()) + "." + Info.name();
      }
    }
    if (!Found) {
      std::fprintf(stderr, "%s: no tests in layer '%s'\n", argv[0], argv[1]);
      return 2;
    }
    std::string Filter = GTEST_FLAG_GET(filter);
    if (!Others.empty())
      Filter += (Filter.find('-') == std::string::npos ? "-" : ":") + Others;
    GTEST_FLAG_SET(filter, Filter);
  }
  return RUN_ALL_TESTS();
}
