/*
 * Checks how envfile::Load carries the entries of a file into the process environment. Each test
 * writes a file into its own temporary directory, loads it and reads the variables back with Get.
 * The environment is shared by all tests in the process, so the fixture clears a fixed list of
 * names before and after each one. Together the tests show that a name already in the environment
 * keeps its value, and that a file that fails to parse changes nothing.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/envfile.hpp"

namespace {

namespace fs = std::filesystem;

// Keeps "not set" (nullopt) apart from "set to an empty text", a difference several tests depend
// on.
std::optional<std::string> Get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

// A fresh directory per test, and the variables the tests use cleared before and after.
class Loader : public ::testing::Test {
 protected:
  // A test that sets a further variable must add its name here, or the value leaks into later
  // tests.
  static constexpr const char* kNames[] = {"ENVFILE_T_A",     "ENVFILE_T_B",     "ENVFILE_T_C",
                                           "ENVFILE_T_SET",   "ENVFILE_T_EMPTY", "envfile_t_set",
                                           "ENVFILE T SPACE", "ENVFILE_T_NUL"};

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "envfile-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // then holds the real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ClearNames();
  }

  void TearDown() override {
    ClearNames();
    // Removing entries needs rights on the directory and not on the files in it, so a file left
    // without permissions is deleted as well.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  static void ClearNames() {
    for (const char* name : kNames) ::unsetenv(name);
  }

  std::string Write(std::string_view text, std::string_view file = ".env") {
    const fs::path path = dir_ / file;
    // Binary mode leaves line ends as they are given, and a string_view also carries zero bytes.
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // Load opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(Loader, SetsOnlyNamesTheEnvironmentDoesNotList) {
  ::setenv("ENVFILE_T_SET", "from environment", 1);
  ::setenv("ENVFILE_T_EMPTY", "", 1);
  const auto path = Write(
      "ENVFILE_T_A=from file\n"
      "ENVFILE_T_SET=from file\n"
      "ENVFILE_T_EMPTY=from file\n"
      "envfile_t_set=lower case\n"
      "ENVFILE T SPACE=blank inside\n");

  ASSERT_TRUE(envfile::Load(path).has_value());

  EXPECT_EQ(Get("ENVFILE_T_A"), "from file");
  EXPECT_EQ(Get("ENVFILE_T_SET"), "from environment");
  // A variable set to an empty text counts as present and is not replaced from the file.
  EXPECT_EQ(Get("ENVFILE_T_EMPTY"), "");
  EXPECT_EQ(Get("envfile_t_set"), "lower case");  // names are compared with their letter case
  EXPECT_EQ(Get("ENVFILE T SPACE"), "blank inside");
}

TEST_F(Loader, LastDefinitionWins) {
  const auto path =
      Write("ENVFILE_T_A=1\nENVFILE_T_A=2\nENVFILE_T_B=$ENVFILE_T_A\nENVFILE_T_A=3\n");
  ASSERT_TRUE(envfile::Load(path).has_value());
  EXPECT_EQ(Get("ENVFILE_T_A"), "3");
  // B was read when A was 2, so the later A=3 changes A but not B.
  EXPECT_EQ(Get("ENVFILE_T_B"), "2");
}

// A refers to a name the file defines only further down and becomes empty, although the
// environment has a value for it. B comes after that definition and takes the file's text, even
// though the variable itself keeps the environment's value.
TEST_F(Loader, ReferencesReadTheFileNotTheEnvironment) {
  ::setenv("ENVFILE_T_SET", "from environment", 1);
  const auto path = Write(
      "ENVFILE_T_A=${ENVFILE_T_SET}\n"
      "ENVFILE_T_SET=from file\n"
      "ENVFILE_T_B=${ENVFILE_T_SET}\n");
  ASSERT_TRUE(envfile::Load(path).has_value());
  EXPECT_EQ(Get("ENVFILE_T_A"), "");
  EXPECT_EQ(Get("ENVFILE_T_SET"), "from environment");
  EXPECT_EQ(Get("ENVFILE_T_B"), "from file");
}

// The two good lines before the bad one are not applied either, which requires the whole text to
// be parsed before the first variable is set.
TEST_F(Loader, MalformedFileSetsNothing) {
  const auto path = Write("ENVFILE_T_A=1\nENVFILE_T_B=2\nnot a statement\nENVFILE_T_C=3\n");
  const auto result = envfile::Load(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().text.empty());
  EXPECT_EQ(Get("ENVFILE_T_A"), std::nullopt);
  EXPECT_EQ(Get("ENVFILE_T_B"), std::nullopt);
  EXPECT_EQ(Get("ENVFILE_T_C"), std::nullopt);
}

// Such entries do not make Load fail, and the ones after them are still set. The "sv" suffix keeps
// the length of the literal; without it the text would end at the zero byte.
TEST_F(Loader, RefusedVariablesSkipped) {
  using namespace std::literals;
  // An empty name, a zero byte in the value, and a last line that names nothing.
  const auto path = Write("ENVFILE_T_A=1\n=no name\nENVFILE_T_NUL=a\0b\nENVFILE_T_B=2\nlast"sv);
  ASSERT_TRUE(envfile::Load(path).has_value());
  EXPECT_EQ(Get("ENVFILE_T_A"), "1");
  EXPECT_EQ(Get("ENVFILE_T_NUL"), std::nullopt);
  EXPECT_EQ(Get("ENVFILE_T_B"), "2");
}

TEST_F(Loader, DefaultPathIsDotEnvInWorkingDirectory) {
  Write("ENVFILE_T_A=here\n");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const auto result = envfile::Load();
  // The working directory is restored before the first ASSERT, which would leave the test early
  // and keep the process in a directory that TearDown removes.
  fs::current_path(before);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(Get("ENVFILE_T_A"), "here");
}

TEST_F(Loader, FailsWhenFileCannotBeRead) {
  EXPECT_FALSE(envfile::Load((dir_ / "missing").string()).has_value());
  fs::create_directory(dir_ / "dir");
  // A directory can often be opened like a file and fails only when read, so it is a case apart
  // from the missing path.
  EXPECT_FALSE(envfile::Load((dir_ / "dir").string()).has_value());
  EXPECT_FALSE(envfile::Load("").has_value());
}

TEST_F(Loader, FailsWithoutReadPermission) {
  // File permissions do not stop root, so the load would succeed and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const auto path = Write("ENVFILE_T_A=1\n");
  fs::permissions(path, fs::perms::none);
  EXPECT_FALSE(envfile::Load(path).has_value());
  EXPECT_EQ(Get("ENVFILE_T_A"), std::nullopt);
}

TEST_F(Loader, EmptyFileSucceeds) {
  const auto path = Write("");
  EXPECT_TRUE(envfile::Load(path).has_value());
}

}  // namespace
