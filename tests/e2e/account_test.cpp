// Registration and login through the binary and a real database: the replies byte for byte, the
// token cookie and its token, what is stored, and the statement log of failed statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/account.hpp"
#include "tests/e2e/harness/fixture.hpp"
#include "tests/e2e/harness/statement_log.hpp"

namespace {

using e2e::ExpectFailure;
using e2e::ExpectSuccess;
using e2e::kLoggedIn;
using e2e::kLogin;
using e2e::kRegister;
using e2e::kRegistered;
using e2e::kSigningKey;
using Rows = std::vector<std::vector<std::string>>;

constexpr e2e::Success kRegisteredReply{kRegistered, kSigningKey};
constexpr e2e::Success kLoggedInReply{kLoggedIn, kSigningKey};

constexpr std::string_view kMismatch =
    R"({"error":"bcrypt: the stored hash is not the hash of the given password"})";
constexpr std::string_view kNotFound = R"({"error":"record not found"})";
constexpr std::string_view kKeyInvalid = R"({"error":"key is invalid"})";

// A request body and the status and envelope it must be answered with.
struct FailureCase {
  // An owning string, because some bodies are put together at run time, such as the one with 73
  // password bytes.
  std::string body;
  int status;
  // A view, so it must refer to text that outlives the case; the tables below use literals and the
  // constants above.
  std::string_view json;
};

// Base of the fixtures further down, which change only the service's environment. The tests send
// requests to the service and then read the table directly, so a reply is checked against what was
// really stored.
class Account : public e2e::ServiceTest {
 protected:
  // Sorted by id, so rows compare in the order of their ids. The password column is left out
  // because tests cannot predict a salted hash.
  Rows Users() { return database().Query("SELECT id, name, email FROM users ORDER BY id"); }
  // With duplicate addresses this gives the hash of the lowest id. Without a match it gives "",
  // which fails the caller's pattern instead of indexing an empty result.
  std::string StoredHash(std::string_view email) {
    auto rows = database().Query("SELECT password FROM users WHERE email = '" + std::string(email) +
                                 "' ORDER BY id");
    return rows.empty() ? "" : rows[0][0];
  }
};

TEST_F(Account, RegistrationThenLoginIssueTokensForTheStoredId) {
  auto registered =
      ExpectSuccess(kRegister, R"({"Name":"Ann","Email":"ann@example.com","Password":"s3cret"})",
                    kRegisteredReply);
  ASSERT_TRUE(registered);
  Rows users = Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0],
            (std::vector<std::string>{std::to_string(*registered), "Ann", "ann@example.com"}));
  // The pattern is a bcrypt text of 60 characters: 7 for the prefix with cost 10, then 53 for salt
  // and hash.
  EXPECT_TRUE(
      std::regex_match(StoredHash("ann@example.com"), std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})")))
      << StoredHash("ann@example.com");

  auto logged_in =
      ExpectSuccess(kLogin, R"({"Email":"ann@example.com","Password":"s3cret"})", kLoggedInReply);
  // Both sides are optionals and registered is known to hold a value, so a failed login cannot
  // compare equal.
  EXPECT_EQ(logged_in, registered);
  EXPECT_EQ(Users().size(), 1u);
}

TEST_F(Account, RegistrationFailuresAnswerTheStepsErrorAndStoreNothing) {
  // A body with no value at all gives "EOF", one that ends inside a value "unexpected EOF". The
  // byte order mark is refused at its first byte, 0xEF, reported as the character U+00EF, which is
  // C3 AF in UTF-8. Where Name and Email both have the wrong type, the error names the first. The
  // 73-byte password is valid JSON and fails later, at hashing, hence 500 instead of 400.
  const std::vector<FailureCase> cases = {
      {"", 400, R"({"error":"EOF"})"},
      {" \r\n\t ", 400, R"({"error":"EOF"})"},
      {R"({"Email":"a")", 400, R"({"error":"unexpected EOF"})"},
      {"<html>", 400, R"({"error":"invalid character '\u003c' looking for beginning of value"})"},
      {"\xEF\xBB\xBF{}", 400,
       "{\"error\":\"invalid character '\xC3\xAF' looking for beginning of value\"}"},
      {R"({"Email" "a"})", 400, R"({"error":"invalid character '\"' after object key"})"},
      {R"({"Name":5,"Email":true,"Password":"p"})", 400,
       R"({"error":"json: cannot unmarshal number into field RegisterRequest.Name of type string"})"},
      {R"("ann")", 400,
       R"({"error":"json: cannot unmarshal string into value of type auth.RegisterRequest"})"},
      {R"({"Email":"a@b","Password":")" + std::string(73, 'p') + "\"}", 500,
       R"({"error":"bcrypt: password length exceeds 72 bytes"})"},
  };
  for (const auto& c : cases) ExpectFailure(kRegister, c.body, c.status, c.json);
  EXPECT_EQ(Users(), Rows{});
  // Failed statements are logged to stdout, so empty output means that none of these requests got
  // as far as a failing statement.
  EXPECT_EQ(service().Stdout(), "");
}

TEST_F(Account, ABodyCutShortOrTooLargeIsAnswered400) {
  // The client announces more than it sends and half-closes: the bytes that came are decoded.
  e2e::Client cut;
  // Only 11 of the 100 announced body bytes are sent, and they stop inside a string.
  cut.Send("POST /user/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"Email\":\"a");
  // Half-closing tells the server that no more bytes will come, yet leaves this side able to read
  // the reply.
  cut.ShutdownWrite();
  auto reply = cut.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "{\"error\":\"unexpected EOF\"}\n");

  // A complete first value is enough, whatever was announced.
  e2e::Client complete;
  complete.Send(
      "POST /user/register HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"Email\":\"a@b\"}");
  complete.ShutdownWrite();
  reply = complete.ReadReply();
  ASSERT_TRUE(reply);
  // The body has no Password, which counts as an empty one, so this request registers the single
  // account counted at the end.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"Token\":\"Registration successful\"}\n");

  e2e::Client large;
  // The address alone fills 1 MiB (1,048,576 bytes); the 12 bytes of JSON around it take the body
  // over the limit.
  large.Send(e2e::Request("POST", kLogin, R"({"Email":")" + std::string(1 << 20, 'a') + "\"}"));
  reply = large.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "{\"error\":\"http: request body over the 1 MiB limit\"}\n");
  // After refusing the body the server both announces the close and carries it out, so the
  // connection cannot be reused.
  EXPECT_EQ(reply->Get("Connection"), "close");
  EXPECT_TRUE(large.ClosedByServer());
  EXPECT_EQ(Users().size(), 1u);
}

TEST_F(Account, LoginFailuresAnswerTheStepsErrorAndWriteNothing) {
  ASSERT_TRUE(ExpectSuccess(kRegister, R"({"Email":"ann@example.com","Password":"s3cret"})",
                            kRegisteredReply));
  // Rows that registration would not produce, each made to fail at a different check of the stored
  // hash: "not-a-hash" is too short, 60 times "x" is long enough but lacks the "$", and the last
  // has the right length and prefix but cost 99.
  database().Query(
      "INSERT INTO users (name, email, password) VALUES ('', 'short@x', 'not-a-hash'), ('', "
      "'prefix@x', '" +
      std::string(60, 'x') + "'), ('', 'cost@x', '$2a$99$" + std::string(53, 'a') + "')");
  const Rows before = Users();

  // The 400 cases fail while decoding, the 401 cases at the lookup or the password check.
  // Addresses match exactly: a capital or a blank at either end finds no account. "{}" looks up
  // the empty address, which no row has here. A missing Password is compared as an empty one and
  // gives the ordinary mismatch.
  const std::vector<FailureCase> cases = {
      {"", 400, R"({"error":"EOF"})"},
      {R"({"Email":"ann@example.com","Password":"s3c)", 400, R"({"error":"unexpected EOF"})"},
      {R"({"Email":tru})", 400,
       R"j({"error":"invalid character '}' in literal true (expecting 'e')"})j"},
      {R"({"Email":["ann@example.com"]})", 400,
       R"({"error":"json: cannot unmarshal array into field LoginRequest.Email of type string"})"},
      {"[1]", 400,
       R"({"error":"json: cannot unmarshal array into value of type auth.LoginRequest"})"},
      {R"({"Email":"bob@example.com","Password":"s3cret"})", 401, kNotFound},
      {R"({"Email":"ANN@example.com","Password":"s3cret"})", 401, kNotFound},
      {R"({"Email":" ann@example.com","Password":"s3cret"})", 401, kNotFound},
      {R"({"Email":"ann@example.com ","Password":"s3cret"})", 401, kNotFound},
      {"{}", 401, kNotFound},
      {R"({"Email":"ann@example.com","Password":"S3cret"})", 401, kMismatch},
      {R"({"Email":"ann@example.com"})", 401, kMismatch},
      {R"({"Email":"short@x","Password":"x"})", 401,
       R"({"error":"bcrypt: the stored hash is too short to be a bcrypt hash"})"},
      {R"({"Email":"prefix@x","Password":"x"})", 401,
       R"({"error":"bcrypt: a bcrypt hash must start with '$', but the stored hash starts with 'x'"})"},
      {R"({"Email":"cost@x","Password":"x"})", 401,
       R"j({"error":"bcrypt: cost 99 is outside the allowed range (4 to 31)"})j"},
  };
  for (const auto& c : cases) ExpectFailure(kLogin, c.body, c.status, c.json);
  EXPECT_EQ(Users(), before);
}

TEST_F(Account, KeysMatchInAnyLetterCaseAndUnknownKeysAreIgnored) {
  // The string "99" for id would be a type error if the key were known; being ignored, it does no
  // harm, and the database still assigns the id.
  auto registered = ExpectSuccess(
      kRegister, R"({"id":"99","ID":99,"name":"Bo","EMAIL":"bo@example.com","pAsSwOrD":"pw"})",
      kRegisteredReply);
  ASSERT_TRUE(registered);
  EXPECT_EQ(Users(), (Rows{{std::to_string(*registered), "Bo", "bo@example.com"}}));
  EXPECT_NE(*registered, 99u);
  // Name is a key of registration only, so login skips it as unknown.
  EXPECT_EQ(ExpectSuccess(kLogin, R"({"email":"bo@example.com","PASSWORD":"pw","Name":"x"})",
                          kLoggedInReply),
            registered);
}

TEST_F(Account, ADuplicateEmailIsStoredAgainAndTheLowerIdLogsIn) {
  auto first = ExpectSuccess(kRegister, R"({"Email":"dup@example.com","Password":"first"})",
                             kRegisteredReply);
  auto second = ExpectSuccess(kRegister, R"({"Email":"dup@example.com","Password":"second"})",
                              kRegisteredReply);
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
  EXPECT_EQ(Users(), (Rows{{std::to_string(*first), "", "dup@example.com"},
                           {std::to_string(*second), "", "dup@example.com"}}));
  // The lookup takes the row with the lower id, so the first password is the one that works.
  EXPECT_EQ(
      ExpectSuccess(kLogin, R"({"Email":"dup@example.com","Password":"first"})", kLoggedInReply),
      first);
  // The second account exists, but its password is compared with the first account's hash and
  // cannot match.
  ExpectFailure(kLogin, R"({"Email":"dup@example.com","Password":"second"})", 401, kMismatch);
}

TEST_F(Account, AnEmptyRegistrationCreatesAnAccountThatAnEmptyLoginFinds) {
  // Run before the registrations to show that the empty address is not found until someone has
  // registered it.
  ExpectFailure(kLogin, "{}", 401, kNotFound);
  auto empty = ExpectSuccess(kRegister, "{}", kRegisteredReply);
  // A JSON null leaves the fields empty just as "{}" does, so this stores a second account with
  // the empty address and password.
  auto null = ExpectSuccess(kRegister, "null", kRegisteredReply);
  ASSERT_TRUE(empty && null);
  EXPECT_EQ(Users(), (Rows{{std::to_string(*empty), "", ""}, {std::to_string(*null), "", ""}}));
  // Missing fields, a null body and a null Email all come down to the same empty values, and the
  // lower of the two ids answers.
  EXPECT_EQ(ExpectSuccess(kLogin, "{}", kLoggedInReply), empty);
  EXPECT_EQ(ExpectSuccess(kLogin, "null", kLoggedInReply), empty);
  EXPECT_EQ(ExpectSuccess(kLogin, R"({"Email":null,"Password":""})", kLoggedInReply), empty);
}

TEST_F(Account, ConcurrentRegistrationsOfOneAddressEachGetAnAccount) {
  constexpr size_t kClients = 8;
  // Each client gets its own password, pw0 to pw7, so a later login shows which of the accounts
  // was found.
  auto body = [](size_t i) {
    return R"({"Email":"same@example.com","Password":"pw)" + std::to_string(i) + "\"}";
  };
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // the vector never reallocates under them.
  std::vector<std::optional<std::uint64_t>> ids(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { ids[i] = ExpectSuccess(kRegister, body(i), kRegisteredReply); });
  }
  // The results may be read only after the joins, which also order the threads' writes before the
  // reads below.
  for (auto& client : clients) client.join();
  std::set<std::uint64_t> distinct;
  for (const auto& id : ids) {
    // Checked before dereferencing. It also matters for min_element below, because an empty
    // optional sorts before any value.
    ASSERT_TRUE(id);
    distinct.insert(*id);
  }
  EXPECT_EQ(distinct.size(), kClients);
  EXPECT_EQ(Users().size(), kClients);

  // Every login finds the account with the lowest id, whichever registration made it.
  size_t first = std::min_element(ids.begin(), ids.end()) - ids.begin();
  std::vector<std::optional<std::uint64_t>> logins(kClients);
  // Destroys the thread objects of the first round, which is allowed only because they have been
  // joined; destroying a joinable thread ends the process.
  clients.clear();
  for (size_t i = 0; i < kClients; ++i) {
    // All clients send the password of the lowest id. With another client's password the login
    // would be a mismatch.
    clients.emplace_back(
        [&, i] { logins[i] = ExpectSuccess(kLogin, body(first), kLoggedInReply); });
  }
  for (auto& client : clients) client.join();
  for (const auto& id : logins) EXPECT_EQ(id, ids[first]);
}

TEST_F(Account, AnAddressTheDatabaseRefusesFailsAtTheDatabase) {
  // The delimiter j is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  const std::string_view refused =
      R"j({"error":"ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)"})j";
  ExpectFailure(kRegister, R"({"Email":"a\u0000b","Password":"pw"})", 500, refused);
  ExpectFailure(kLogin, R"({"Email":"a\u0000b","Password":"pw"})", 401, refused);
  EXPECT_EQ(Users(), Rows{});
}

TEST_F(Account, OnlyTheFirst72BytesOfAPasswordCount) {
  // Exactly 72 bytes, the longest password that registration accepts; the table of registration
  // failures covers 73.
  const std::string password(72, 'p');
  ASSERT_TRUE(ExpectSuccess(kRegister, R"({"Email":"long@x","Password":")" + password + "\"}",
                            kRegisteredReply));
  EXPECT_TRUE(ExpectSuccess(kLogin, R"({"Email":"long@x","Password":")" + password + "\"}",
                            kLoggedInReply));
  // 76 bytes: login, unlike registration, accepts the longer password and ignores what follows
  // byte 72.
  EXPECT_TRUE(ExpectSuccess(kLogin, R"({"Email":"long@x","Password":")" + password + "tail\"}",
                            kLoggedInReply));
  // 71 bytes: one short of the stored password, so the bytes that count differ.
  ExpectFailure(kLogin, R"({"Email":"long@x","Password":")" + password.substr(1) + "\"}", 401,
                kMismatch);
}

TEST_F(Account, AFailedLookupIsLoggedWithTheQuotedAddress) {
  // The quote in the address shows the escaping: the logged statement must double it.
  ExpectFailure(kLogin, R"({"Email":"o'brien@example.com","Password":"x"})", 401, kNotFound);
  EXPECT_EQ(e2e::ComparableLog(service().Stdout()),
            e2e::HandlerErrorRecord(
                "DB->FindUserByEmail(", "record not found",
                R"(SELECT * FROM "users" WHERE email = 'o''brien@example.com' ORDER BY )"
                R"("users"."id" LIMIT 1)"));
}

TEST_F(Account, AFailedInsertAnswers500AndIsLoggedWithTheHashRedacted) {
  // The new column has no default and the service's INSERT does not name it, so each registration
  // now fails in the database. Adding it works only because the table is still empty.
  database().Query("ALTER TABLE users ADD COLUMN nickname text NOT NULL");
  // The error as the log shows it, with plain quotes; the JSON reply below carries the same text
  // with its quotes escaped.
  const std::string error =
      R"(ERROR: null value in column "nickname" of relation "users" violates not-null constraint )"
      "(SQLSTATE 23502)";
  ExpectFailure(kRegister, R"({"Name":"O'Neil","Email":"on@example.com","Password":"pw"})", 500,
                R"({"error":"ERROR: null value in column \"nickname\" of relation \"users\" )"
                R"j(violates not-null constraint (SQLSTATE 23502)"})j");
  EXPECT_EQ(Users(), Rows{});
  // Name and address appear in the logged statement as SQL literals, while the password hash is
  // replaced.
  EXPECT_EQ(e2e::ComparableLog(service().Stdout()),
            e2e::HandlerErrorRecord("DB->InsertUser(", error,
                                    R"(INSERT INTO "users" ("name","email","password") VALUES )"
                                    R"(('O''Neil','on@example.com','[redacted]') RETURNING "id")"));
}

// The signing key as the process environment gives it.
class AccountKey : public Account, public ::testing::WithParamInterface<std::string> {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"JWT_KEY", GetParam()}}); }
};

TEST_P(AccountKey, SignsWithTheKeyAsGiven) {
  // The service was started with this key and the replies are checked against the same one, so any
  // trimming or cutting on the service's side would show.
  const std::string key = GetParam();
  auto registered =
      ExpectSuccess(kRegister, R"({"Email":"k@x","Password":"pw"})", {kRegistered, key});
  ASSERT_TRUE(registered);
  EXPECT_EQ(ExpectSuccess(kLogin, R"({"Email":"k@x","Password":"pw"})", {kLoggedIn, key}),
            registered);
}

// Blanks and a tab at the ends, a long key, and bytes outside ASCII.
INSTANTIATE_TEST_SUITE_P(Keys, AccountKey,
                         ::testing::Values(" key with blanks\t", std::string(100, 'k'),
                                           "\xC3\xA9t\xC3\xA9"));

// Without a signing key no token can be issued: a registration stores nothing (a retry would store
// the account again), a login answers its usual 400 and 401 first.
class AccountWithoutKey : public Account,
                          public ::testing::WithParamInterface<std::optional<std::string>> {
 protected:
  // An empty optional stands for a variable that is not set, as opposed to one set to "".
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"JWT_KEY", GetParam()}}); }
};

TEST_P(AccountWithoutKey, RegistrationStoresNothingAndAnswers500WithoutCookie) {
  const std::string body = R"({"Name":"Ann","Email":"ann@example.com","Password":"pw"})";
  ExpectFailure(kRegister, body, 500, kKeyInvalid);
  // Repeated on purpose: a retry after the 500 must not leave an account behind either.
  ExpectFailure(kRegister, body, 500, kKeyInvalid);
  // The body is decoded before the missing key matters, so the 400 still wins.
  ExpectFailure(kRegister, "", 400, R"({"error":"EOF"})");
  EXPECT_EQ(Users().size(), 0u);

  // An account stored earlier (the bcrypt text of "pw"): only a login that would succeed fails.
  database().Query(
      "INSERT INTO users (name, email, password) VALUES ('Ann', 'ann@example.com', "
      "'$2a$04$abcdefghijklmnopqrstuuyvPXIbu7xe6/CED2DzX8z6Si09MlzlW')");
  // The password matches, so the request gets as far as issuing the token and only there meets the
  // missing key.
  ExpectFailure(kLogin, R"({"Email":"ann@example.com","Password":"pw"})", 500, kKeyInvalid);
  ExpectFailure(kLogin, R"({"Email":"ann@example.com","Password":"wrong"})", 401, kMismatch);
  ExpectFailure(kLogin, R"({"Email":"ann@example.com"})", 401, kMismatch);
  ExpectFailure(kLogin, "{", 400, R"({"error":"unexpected EOF"})");
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, AccountWithoutKey,
                         ::testing::Values(std::nullopt, std::optional<std::string>("")),
                         [](const auto& param_info) {
                           // Tests whether the optional holds a value, not whether the text is
                           // empty, so "" is named "Empty" and nullopt "Unset".
                           return param_info.param ? "Empty" : "Unset";
                         });

// APP_ENV chooses the cookie's attributes; only the exact word "production" means production.
struct AppEnv {
  std::optional<std::string> value;
  // The expected outcome for this value, passed on to the reply check.
  bool production;
  // Suffix of the test's name. googletest does not accept blanks there, so the value itself could
  // not serve.
  std::string name;
};

class AccountAppEnv : public Account, public ::testing::WithParamInterface<AppEnv> {
 protected:
  e2e::ServiceOptions Options() override { return e2e::WithEnv({{"APP_ENV", GetParam().value}}); }
};

TEST_P(AccountAppEnv, ChoosesTheCookieAttributes) {
  const bool production = GetParam().production;
  // The third member tells the check which cookie attributes to expect. Registration and login are
  // both tried, since each sets a cookie.
  auto registered = ExpectSuccess(kRegister, R"({"Email":"env@x","Password":"pw"})",
                                  {kRegistered, kSigningKey, production});
  ASSERT_TRUE(registered);
  EXPECT_EQ(ExpectSuccess(kLogin, R"({"Email":"env@x","Password":"pw"})",
                          {kLoggedIn, kSigningKey, production}),
            registered);
}

// Only the first value counts as production. The others differ by letter case, length or a leading
// blank, or are empty or unset, and must get the attributes used outside production.
INSTANTIATE_TEST_SUITE_P(Values, AccountAppEnv,
                         ::testing::Values(AppEnv{"production", true, "production"},
                                           AppEnv{"Production", false, "Capitalised"},
                                           AppEnv{"PRODUCTION", false, "Capitals"},
                                           AppEnv{"prod", false, "prod"},
                                           AppEnv{" production", false, "LeadingBlank"},
                                           AppEnv{"", false, "Empty"},
                                           AppEnv{std::nullopt, false, "Unset"}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
