/*
 * Checks CreateUploadFile against a fresh directory for each test. Three calls with one stamp must
 * give three distinct empty files in that directory, each with mode 0600, and the least of them
 * must be the stamp plus its extension. A directory that does not exist must give an empty path.
 */
#include "server/kstWebSocket_ServerHTTP.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace kst {
namespace {

namespace fs = std::filesystem;

// A directory of its own under the system's temporary one, removed after.
class UploadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests out of each other's
    // directory.
    FDirectory = fs::temp_directory_path() /
                 ("kst_upload_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(FDirectory);
  }
  void TearDown() override { fs::remove_all(FDirectory); }
  fs::path FDirectory;
};

TEST_F(UploadFileTest, UploadsWithTheSameTimeStampGetFilesOfTheirOwn) {
  // The same stamp stands for uploads that start in the same millisecond.
  const std::string stamp = "20261213101010123";
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const std::string path = CreateUploadFile(FDirectory.string(), stamp);
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(paths.insert(path).second) << path << " handed out twice";
    EXPECT_EQ(fs::path(path).parent_path(), FDirectory);
    EXPECT_EQ(fs::file_size(path), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "readable by the server's user only";
  }
  // std::set keeps its paths ordered, so begin() is the least of the three, and its extension is
  // reused to build the expected name.
  EXPECT_EQ(*paths.begin(),
            (FDirectory / (stamp + fs::path(*paths.begin()).extension().string())).string())
      << "the first one carries no suffix";
}

TEST_F(UploadFileTest, NoFileWhereTheDirectoryCannotBeWritten) {
  // The missing subdirectory is never created, so the call must fail and return an empty string.
  EXPECT_EQ(CreateUploadFile((FDirectory / "missing").string(), "20261213101010123"), "");
}

}  // namespace
}  // namespace kst
