#include "core/os/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/test_kit.h"

namespace bm::os {
namespace {

class OsTest : public ::testing::Test {
 protected:
  bm::testkit::TempDir tmp_{"os_test"};
  std::string dir_ = tmp_.path();
};

TEST_F(OsTest, ReadlinkReadsTargetsOfEveryLength) {
  // Lengths around the first buffer size and its doublings.
  for (size_t len : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{1000},
                     size_t{4000}}) {
    SCOPED_TRACE(len);
    std::string target(len, 'a');
    for (size_t i = 200; i < len; i += 200) {
      target[i] = '/';  // keep each path element under NAME_MAX; the target need not exist
    }
    std::string link = dir_ + "/l" + std::to_string(len);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Result<std::string> got = Readlink(link);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, target);
  }
}

TEST_F(OsTest, ReadlinkErrorsNameTheOperationAndPath) {
  struct Case {
    std::string path;
    std::string want;
  };
  tmp_.write("plain", "x");
  for (const Case& c :
       {Case{dir_ + "/missing", "readlink " + dir_ + "/missing: no such file or directory"},
        Case{dir_ + "/plain", "readlink " + dir_ + "/plain: invalid argument"},
        Case{"", "readlink : no such file or directory"}}) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = Readlink(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
  // A relative link from the current directory.
  ASSERT_EQ(symlink("rel-target", (dir_ + "/rel").c_str()), 0);
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Result<std::string> rel = Readlink("rel");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, "rel-target");
}

TEST_F(OsTest, ReadFileReadsWholeFilesAndCuts) {
  std::string big(10000, 'z');
  tmp_.write("big", big);
  EXPECT_EQ(readFile(dir_ + "/big").value(), big);
  EXPECT_EQ(readFile(dir_ + "/big", 10).value(), std::string(10, 'z'));
  EXPECT_EQ(readFile(dir_ + "/none").error().text(),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(readFile(dir_).error().text(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace bm::os
