// The environment file ".env" in the working directory, as the running service shows it: what it
// can configure, what it cannot, and that an unusable file changes nothing and is not reported.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

using Lines = std::vector<std::string>;
using Variables = std::map<std::string, std::optional<std::string>>;

const Lines kNormalStart = {"db connected", "Database migrated", "listening on :8080"};
constexpr std::string_view kBody = R"({"Email":"env@example.com","Password":"pw"})";

class EnvFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::PortIsFree()) << "something else listens on port 8080";
    std::string pattern =
        (std::filesystem::temp_directory_path() / "authsvc-e2e-envfile.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void WriteEnv(std::string_view text) { std::ofstream(dir_ / ".env", std::ios::binary) << text; }

  // Starts the service in the directory; `variables` go on top of a usable database and key.
  std::unique_ptr<e2e::Service> Start(const Variables& variables = {}) {
    e2e::ServiceOptions options;
    options.working_dir = dir_.string();
    options.env["DATABASE_URL"] = database_.url();
    options.env["JWT_KEY"] = std::string(e2e::kSigningKey);
    for (const auto& [name, value] : variables) options.env[name] = value;
    return std::make_unique<e2e::Service>(std::move(options));
  }

  std::string Stored() { return database_.Query("SELECT count(*) FROM users")[0][0]; }

  std::filesystem::path dir_;
  e2e::TestDatabase database_;
};

TEST_F(EnvFile, SuppliesTheDatabaseUrlAndAppEnv) {
  WriteEnv("# settings for this test\nDATABASE_URL='" + database_.url() +
           "'\nexport APP_ENV=production\n");
  auto service = Start({{"DATABASE_URL", std::nullopt}});
  ASSERT_TRUE(service->running()) << service->Stderr();
  EXPECT_EQ(e2e::Records(service->Stderr()), kNormalStart);
  EXPECT_TRUE(e2e::ExpectSuccess(e2e::kRegister, kBody,
                                 {e2e::kRegistered, e2e::kSigningKey, /*production=*/true}));
  EXPECT_EQ(Stored(), "1");
}

TEST_F(EnvFile, CannotSupplyTheSigningKey) {
  WriteEnv("JWT_KEY=from-the-file\n");
  auto service = Start({{"JWT_KEY", std::nullopt}});
  ASSERT_TRUE(service->running()) << service->Stderr();
  e2e::ExpectFailure(e2e::kRegister, kBody, 500, R"({"error":"key is invalid"})");
  EXPECT_EQ(Stored(), "0");
}

TEST_F(EnvFile, NeverOverridesAPresentVariableEvenAnEmptyOne) {
  WriteEnv(
      "APP_ENV=production\nDATABASE_URL=postgres://nobody@127.0.0.1:1/nowhere\n"
      "JWT_KEY=from-the-file\n");
  auto service = Start({{"APP_ENV", ""}});
  ASSERT_TRUE(service->running()) << service->Stderr();
  EXPECT_EQ(e2e::Records(service->Stderr()), kNormalStart);
  EXPECT_TRUE(e2e::ExpectSuccess(e2e::kRegister, kBody, {e2e::kRegistered, e2e::kSigningKey}));
}

TEST_F(EnvFile, AnUnusableFileChangesNothingAndIsNotReported) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // the file's bytes; nullopt: no file
    bool directory = false;           // a directory named .env in its place
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt},
      {"malformed last line", "APP_ENV=production\nword\n"},
      {"malformed first line", "word\nAPP_ENV=production\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "APP_ENV=production\n"},
      {"unterminated quote", "APP_ENV=production\nB='open\n"},
      {"a directory", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".env");
    if (c.text) WriteEnv(*c.text);
    if (c.directory) std::filesystem::create_directory(dir_ / ".env");
    auto service = Start();
    ASSERT_TRUE(service->running()) << service->Stderr();
    EXPECT_EQ(e2e::Records(service->Stderr()), kNormalStart);
    EXPECT_EQ(service->Stdout(), "");
    EXPECT_TRUE(e2e::ExpectSuccess(e2e::kRegister, kBody, {e2e::kRegistered, e2e::kSigningKey}));
  }
}

}  // namespace
