// Where the signing key comes from: JWT_KEY, else a key file (JWT_KEY_FILE, or the credential
// jwt-key that systemd hands in), else none; the example text that version 1.0.0 shipped is never
// a key. Each token is checked against the key it must be signed with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"

namespace {

namespace fs = std::filesystem;

// The example text of 1.0.0's environment file: anyone can read it.
constexpr std::string_view kPublished = "replace-with-a-long-random-secret";
constexpr std::string_view kSetAside = "JWT_KEY holds the example text shipped with version 1.0.0";
constexpr std::string_view kAccount = R"({"Name":"Kim","Email":"kim@x","Password":"pw"})";
constexpr std::string_view kKeyInvalid = R"({"error":"key is invalid"})";

// A directory of the test's own for key files, removed with it.
class KeyFiles {
 public:
  KeyFiles() {
    std::string pattern = (fs::temp_directory_path() / "authsvc-keys.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    fs::create_directory(dir_ + "/credentials");
  }
  ~KeyFiles() { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string credentials() const { return dir_ + "/credentials"; }

 private:
  std::string dir_;
};

struct KeyCase {
  const char* name;
  std::optional<std::string> jwt_key;     // JWT_KEY; nothing: unset
  std::optional<std::string> key_file;    // the bytes of the file JWT_KEY_FILE names
  std::optional<std::string> credential;  // the bytes of jwt-key in CREDENTIALS_DIRECTORY
  std::string signs_with;                 // empty: there is no key
  bool set_aside = false;                 // a record says the published text was not used
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class SigningKey : public e2e::ServiceTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  e2e::ServiceOptions Options() override {
    const KeyCase& c = GetParam();
    e2e::ServiceOptions options = e2e::WithEnv({{"JWT_KEY", c.jwt_key}});
    if (c.key_file) options.env["JWT_KEY_FILE"] = files_.Write("key", *c.key_file);
    if (c.credential) {
      files_.Write("credentials/jwt-key", *c.credential);
      options.env["CREDENTIALS_DIRECTORY"] = files_.credentials();
    }
    return options;
  }

  KeyFiles files_;
};

TEST_P(SigningKey, SignsWithTheKeyItChose) {
  const KeyCase& c = GetParam();
  if (c.signs_with.empty()) {
    e2e::ExpectFailure(e2e::kRegister, kAccount, 500, kKeyInvalid);
  } else {
    EXPECT_TRUE(e2e::ExpectSuccess(e2e::kRegister, kAccount, {e2e::kRegistered, c.signs_with}));
  }
  // The three records of every start, after the one that sets the published text aside.
  const std::vector<std::string> records = e2e::Records(service().Stderr());
  ASSERT_EQ(records.size(), c.set_aside ? 4u : 3u) << service().Stderr();
  EXPECT_EQ(records[0].starts_with(kSetAside), c.set_aside) << records[0];
}

const std::string kPublishedText(kPublished);

INSTANTIATE_TEST_SUITE_P(
    Sources, SigningKey,
    ::testing::Values(
        KeyCase{"FileWhenNoJwtKey", std::nullopt, "file-key\n", std::nullopt, "file-key"},
        KeyCase{"AFileLosesOnlyItsLastLineFeed", std::nullopt, " two\nlines\n\n", std::nullopt,
                " two\nlines\n"},
        KeyCase{"CredentialUnderSystemd", std::nullopt, std::nullopt, "credential-key\n",
                "credential-key"},
        KeyCase{"NamedFileBeforeTheCredential", std::nullopt, "file-key", "credential-key",
                "file-key"},
        KeyCase{"JwtKeyBeforeEitherFile", "env-key", "file-key", "credential-key", "env-key"},
        KeyCase{"EmptyJwtKeyLeavesItToTheFile", "", "file-key", std::nullopt, "file-key"},
        KeyCase{"EmptyFileIsNoKey", std::nullopt, "", std::nullopt, ""},
        KeyCase{"PublishedTextSetAsideForTheFile", kPublishedText, "file-key\n", std::nullopt,
                "file-key", true},
        KeyCase{"PublishedTextSetAsideForTheCredential", kPublishedText, std::nullopt,
                "credential-key", "credential-key", true},
        KeyCase{"PublishedTextAloneIsNoKey", kPublishedText, std::nullopt, std::nullopt, "", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A key file that cannot be read ends the start, before the database, with a record saying why.
TEST(SigningKeyFile, AnUnreadableFileEndsTheStart) {
  e2e::TestDatabase database;
  e2e::ServiceOptions options = e2e::WithEnv({{"JWT_KEY", std::nullopt},
                                              {"JWT_KEY_FILE", "/nonexistent/jwt.key"},
                                              {"DATABASE_URL", database.url()}});
  options.wait_until_listening = false;
  e2e::Service service(std::move(options));
  EXPECT_EQ(service.WaitForExit(), 1);
  EXPECT_EQ(
      e2e::Records(service.Stderr()),
      std::vector<std::string>{
          "cannot read the signing key from /nonexistent/jwt.key: No such file or directory"});
}

// JWT_KEY_FILE is read when JWT_KEY is, before .env: the file cannot name one.
TEST(SigningKeyFile, IsNotTakenFromTheEnvironmentFile) {
  ASSERT_TRUE(e2e::PortIsFree());
  KeyFiles files;
  e2e::TestDatabase database;
  e2e::ServiceOptions options =
      e2e::WithEnv({{"JWT_KEY", std::nullopt}, {"DATABASE_URL", database.url()}});
  options.working_dir = files.credentials();
  files.Write("credentials/.env", "JWT_KEY_FILE=" + files.Write("key", "file-key") + "\n");
  e2e::Service service(std::move(options));
  ASSERT_TRUE(service.running()) << service.Stderr();
  e2e::ExpectFailure(e2e::kRegister, kAccount, 500, kKeyInvalid);
}

}  // namespace
