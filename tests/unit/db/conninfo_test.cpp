#include "internals/db/conninfo.hpp"
#include "internals/db/hide_password.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/support/scoped_env.hpp"

namespace {

using db::detail::HidePassword;
using db::detail::ParseConnString;

struct HideCase {
  const char* name;
  std::string conn;
  bool parses_as_uri;
  std::string hidden;
};

void PrintTo(const HideCase& c, std::ostream* os) {
  *os << c.name;
}

class PasswordHiding : public ::testing::TestWithParam<HideCase> {};

TEST_P(PasswordHiding, HidesEveryPassword) {
  EXPECT_EQ(HidePassword(GetParam().conn, GetParam().parses_as_uri), GetParam().hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Uris, PasswordHiding,
    ::testing::Values(
        HideCase{"UserInfo", "postgres://ann:secret@db.example:5432/app", true,
                 "postgres://ann:xxxxx@db.example:5432/app"},
        HideCase{"UserInfoWithQuestionMarkAndColon",
                 "postgresql://ann:se?c:ret@h/app?sslmode=disable", true,
                 "postgresql://ann:xxxxx@h/app?sslmode=disable"},
        HideCase{"EmptyPassword", "postgres://ann:@h/app", true, "postgres://ann:xxxxx@h/app"},
        HideCase{"NoPassword", "postgres://ann@h/app", true, "postgres://ann@h/app"},
        HideCase{"QueryPassword", "postgres://h/app?user=ann&password=s%20t&sslmode=disable", true,
                 "postgres://h/app?user=ann&password=xxxxx&sslmode=disable"},
        // A URI that does not parse falls to the rules for other strings.
        HideCase{"UnparsableUri", "postgres://ann:secret@[::1/app", false,
                 "postgres://ann:xxxxxx@[::1/app"},
        HideCase{"UnparsableUriColonInPassword", "postgres://ann:se:cret@[::1/app", false,
                 "postgres://ann:xxxxxx@[::1/app"}));

INSTANTIATE_TEST_SUITE_P(
    KeywordValue, PasswordHiding,
    ::testing::Values(
        HideCase{"Unquoted", "host=h password=secret dbname=app", false,
                 "host=h password=xxxxx dbname=app"},
        HideCase{"Quoted", "password='se cret' host=h", false, "password=xxxxx host=h"},
        HideCase{"BlanksAndEscapedQuote", R"(password = 'it\'s' host=h)", false,
                 "password=xxxxx host=h"},
        HideCase{"EscapedBlank", R"(password=a\ b host=h)", false, "password=xxxxx host=h"},
        HideCase{"Unterminated", "password='unterminated host=h", false, "password=xxxxx"},
        HideCase{"Empty", "host=h password=", false, "host=h password=xxxxx"},
        HideCase{"SslPassword", "sslpassword=k password=p", false,
                 "sslpassword=xxxxx password=xxxxx"},
        HideCase{"OtherKeyword", "password_hint=x host=h", false, "password_hint=x host=h"},
        HideCase{"NoPasswordSetting", "host=h port=5432", false, "host=h port=5432"},
        HideCase{"EmptyString", "", false, ""}));

INSTANTIATE_TEST_SUITE_P(
    ColonRule, PasswordHiding,
    ::testing::Values(HideCase{"UserInfoInText", "user=ann:secret@host", false,
                               "user=ann:xxxxxx@host"},
                      HideCase{"LastColonBeforeAt", "a:b:c@d", false, "a:b:xxxxxx@d"},
                      HideCase{"NothingBetween", "a:@b", false, "a:@b"},
                      HideCase{"TextWithBlanks", "x:y z:w@v", false, "x:y z:xxxxxx@v"},
                      HideCase{"NoAt", "host=h:5432", false, "host=h:5432"}));

struct ErrorCase {
  const char* name;
  std::string conn;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class UnparsableConnString : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(UnparsableConnString, ReportsTheReasonWithThePasswordHidden) {
  auto settings = ParseConnString(GetParam().conn);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnparsableConnString,
    ::testing::Values(
        ErrorCase{"MissingEquals", "host=h port",
                  "cannot parse `host=h port`: failed to parse as keyword/value (missing \"=\" "
                  "after \"port\" in connection info string)"},
        ErrorCase{"UnterminatedQuote", "password='abc host=h",
                  "cannot parse `password=xxxxx`: failed to parse as keyword/value (unterminated "
                  "quoted string in connection info string)"},
        ErrorCase{"BrokenIpv6Host", "postgres://ann:pw@[::1/app",
                  "cannot parse `postgres://ann:xxxxxx@[::1/app`: failed to parse as URL (end of "
                  "string reached when looking for matching \"]\" in IPv6 host address in URI: "
                  "\"postgres://ann:xxxxxx@[::1/app\")"},
        ErrorCase{"BadPercentEncoding", "postgres://ann:p%zzw@h/app",
                  "cannot parse `postgres://ann:xxxxxx@h/app`: failed to parse as URL (invalid "
                  "percent-encoded token: \"xxxxx\")"},
        ErrorCase{"QueryWithoutValue", "postgres://h/app?x",
                  "cannot parse `postgres://h/app?x`: failed to parse as URL (missing key/value "
                  "separator \"=\" in URI query parameter: \"x\")"},
        ErrorCase{"CacheCapacityNotANumber", "statement_cache_capacity=abc password=pw",
                  "cannot parse `statement_cache_capacity=abc password=xxxxx`: cannot parse "
                  "statement_cache_capacity (\"abc\" is not a decimal number)"},
        ErrorCase{"CacheCapacityTooLarge", "statement_cache_capacity=4294967296",
                  "cannot parse `statement_cache_capacity=4294967296`: cannot parse "
                  "statement_cache_capacity (\"4294967296\" is larger than 4294967295)"},
        ErrorCase{"NegativeDescriptionCache", "postgres://h/app?description_cache_capacity=-1",
                  "cannot parse `postgres://h/app?description_cache_capacity=-1`: cannot parse "
                  "description_cache_capacity (\"-1\" is not a decimal number)"},
        ErrorCase{"UnknownQueryExecMode", "postgres://h/app?default_query_exec_mode=fast",
                  "cannot parse `postgres://h/app?default_query_exec_mode=fast`: invalid "
                  "default_query_exec_mode"}));

TEST(ParseConnString, TheEmptyStringLeavesEverythingToLibpq) {
  auto settings = ParseConnString("");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->conninfo, "");
  EXPECT_EQ(settings->options, "");
  EXPECT_EQ(settings->statement_cache_capacity, 512u);
}

TEST(ParseConnString, TakesOutTheClientKeywords) {
  auto settings = ParseConnString(
      "host=h statement_cache_capacity=7 description_cache_capacity=0 "
      "default_query_exec_mode=exec dbname=app");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->statement_cache_capacity, 7u);
  EXPECT_EQ(settings->conninfo.find("cache"), std::string::npos) << settings->conninfo;
  EXPECT_EQ(settings->conninfo.find("exec"), std::string::npos) << settings->conninfo;
  EXPECT_NE(settings->conninfo.find("host=h"), std::string::npos);
  EXPECT_NE(settings->conninfo.find("dbname=app"), std::string::npos);
  EXPECT_EQ(settings->options, "");
}

TEST(ParseConnString, ReadsEveryQueryExecMode) {
  using db::detail::QueryExecMode;
  const std::pair<std::string, QueryExecMode> modes[] = {
      {"", QueryExecMode::CacheStatement},
      {"default_query_exec_mode=cache_statement", QueryExecMode::CacheStatement},
      {"default_query_exec_mode=cache_describe", QueryExecMode::CacheDescribe},
      {"default_query_exec_mode=describe_exec", QueryExecMode::DescribeExec},
      {"default_query_exec_mode=exec", QueryExecMode::Exec},
      {"default_query_exec_mode=simple_protocol", QueryExecMode::SimpleProtocol}};
  for (const auto& [query, mode] : modes) {
    auto settings = ParseConnString("postgres://h/app?" + query);
    ASSERT_TRUE(settings) << settings.error().text;
    EXPECT_EQ(settings->query_exec_mode, mode) << query;
  }
}

TEST(ParseConnString, SendsUnknownUriKeywordsAsRunTimeParameters) {
  auto settings = ParseConnString(
      "postgres://ann@h/app?search_path=s1&sslmode=disable&statement_cache_capacity=0&DateStyle="
      "ISO,%20DMY");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->conninfo, "postgres://ann@h/app?sslmode=disable");
  EXPECT_EQ(settings->options, R"(-c search_path=s1 -c DateStyle=ISO,\ DMY)");
  EXPECT_EQ(settings->statement_cache_capacity, 0u);
}

TEST(ParseConnString, AddsRunTimeParametersToTheGivenOptions) {
  auto settings = ParseConnString(R"(options='-c work_mem=64kB' search_path='a b\\c' host=h)");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->options, R"(-c work_mem=64kB -c search_path=a\ b\\c)");
}

TEST(ParseConnString, AddsRunTimeParametersToPgOptionsWhenTheStringHasNone) {
  const char* before = std::getenv("PGOPTIONS");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("PGOPTIONS", "-c geqo=off", 1);
  auto settings = ParseConnString("search_path=x");
  if (saved) {
    setenv("PGOPTIONS", saved->c_str(), 1);
  } else {
    unsetenv("PGOPTIONS");
  }
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->options, "-c geqo=off -c search_path=x");
}

struct TimeZoneCase {
  const char* name;
  std::string conn;
  std::string options;
};

void PrintTo(const TimeZoneCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeZoneRule : public ::testing::TestWithParam<TimeZoneCase> {};

TEST_P(TimeZoneRule, SendsTheTimezoneParameter) {
  auto settings = ParseConnString(GetParam().conn);
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->options, GetParam().options);
  EXPECT_EQ(settings->conninfo.find("zone"), std::string::npos) << settings->conninfo;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, TimeZoneRule,
    ::testing::Values(
        TimeZoneCase{"Underscored", "host=h time_zone=Europe/Paris", "-c timezone=Europe/Paris"},
        TimeZoneCase{"CamelCase", "TimeZone='Asia/Tokyo' host=h", "-c timezone=Asia/Tokyo"},
        TimeZoneCase{"LowerCaseInUri", "postgres://h/app?timezone=UTC&sslmode=disable",
                     "-c timezone=UTC"},
        TimeZoneCase{"PercentEncodedKeyword", "postgres://h/app?time%5Fzone=UTC",
                     "-c timezone=UTC"}));

TEST(ParseConnString, ScrubsTheStringAndItsPasswordsFromMessages) {
  auto settings = ParseConnString("postgres://ann:s3cr%21t@h/app");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->hidden, "postgres://ann:xxxxx@h/app");
  EXPECT_EQ(settings->Scrub("at \"postgres://ann:s3cr%21t@h/app\": s3cr!t, s3cr%21t"),
            "at \"postgres://ann:xxxxx@h/app\": xxxxx, xxxxx");
}

}  // namespace

struct HostCase {
  const char* name;
  std::string conn;
  std::vector<std::pair<std::string, std::string>> env;
  std::string default_host;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

// An environment without any variable or file that could name a host or a time limit; a service
// file of the test's own.
class IsolatedSources : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(service_file_) << "[with_host]\nhost=db.example\n"
                                 << "[with_address]\nhostaddr=10.0.0.1\n"
                                 << "[without_host]\nport=5433\ndbname=app\n"
                                 << "[with_user_timeout]\ntcp_user_timeout=100\n";
  }
  void TearDown() override { std::remove(service_file_.c_str()); }

  // One file per process: CTest runs the cases side by side.
  std::string service_file_ =
      ::testing::TempDir() + "services." + std::to_string(::getpid()) + ".conf";
  ScopedEnv host_{"PGHOST", std::nullopt};
  ScopedEnv address_{"PGHOSTADDR", std::nullopt};
  ScopedEnv service_{"PGSERVICE", std::nullopt};
  ScopedEnv connect_timeout_{"PGCONNECT_TIMEOUT", std::nullopt};
  ScopedEnv service_file_env_{"PGSERVICEFILE", service_file_};
  ScopedEnv system_dir_{"PGSYSCONFDIR", ::testing::TempDir() + "no-such-dir"};
};

class DefaultHost : public IsolatedSources, public ::testing::WithParamInterface<HostCase> {};

TEST_P(DefaultHost, IsLocalhostOnlyWhenNothingNamesAHost) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : GetParam().env)
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  auto settings = ParseConnString(GetParam().conn);
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->default_host, GetParam().default_host);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DefaultHost,
    ::testing::Values(
        HostCase{"EmptyString", "", {}, "localhost"},
        HostCase{"KeywordsWithoutHost", "port=5433 dbname=app user=ann", {}, "localhost"},
        HostCase{"UriWithoutHost", "postgres:///app?sslmode=disable", {}, "localhost"},
        HostCase{"UriPortOnly", "postgresql://:5433/app", {}, "localhost"},
        HostCase{"EmptyHostSetting", "host='' dbname=app", {}, "localhost"},
        HostCase{"EmptyPgHost", "", {{"PGHOST", ""}}, "localhost"},
        HostCase{"ServiceWithoutHost", "service=without_host", {}, "localhost"},
        HostCase{"KeywordHost", "host=db.example", {}, ""},
        HostCase{"KeywordHostAddress", "hostaddr=127.0.0.1", {}, ""},
        HostCase{"SocketDirectory", "host=/var/run/postgresql", {}, ""},
        HostCase{"UriHost", "postgres://ann@db.example/app", {}, ""},
        HostCase{"UriHostList", "postgres://a,b:5433/app", {}, ""},
        HostCase{"PgHost", "", {{"PGHOST", "db.example"}}, ""},
        HostCase{"PgHostAddress", "dbname=app", {{"PGHOSTADDR", "127.0.0.1"}}, ""},
        HostCase{"ServiceInString", "service=with_host", {}, ""},
        HostCase{"ServiceWithAddress", "service=with_address", {}, ""},
        HostCase{"PgService", "", {{"PGSERVICE", "with_host"}}, ""}));

struct FallbackCase {
  const char* name;
  std::string conn;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> keywords;  // the fallbacks given to libpq, in order
};

void PrintTo(const FallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeLimitFallbacks : public IsolatedSources,
                           public ::testing::WithParamInterface<FallbackCase> {};

// The service's time limits on connecting and on a silent server apply only where no source of
// libpq's sets them.
TEST_P(TimeLimitFallbacks, ApplyOnlyWhereNoSourceSetsThem) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : GetParam().env)
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  auto settings = ParseConnString(GetParam().conn, std::chrono::milliseconds(2500));
  ASSERT_TRUE(settings) << settings.error().text;
  std::vector<std::string> keywords;
  for (const auto& [keyword, value] : settings->fallbacks) {
    keywords.push_back(keyword);
    if (keyword == "tcp_user_timeout") {
      EXPECT_EQ(value, "2500");
    } else if (keyword == "connect_timeout") {
      EXPECT_EQ(value, "2");
    }
  }
  EXPECT_EQ(keywords, GetParam().keywords);
}

const std::vector<std::string> kAllFallbacks = {"connect_timeout", "keepalives_idle",
                                                "keepalives_interval", "keepalives_count",
                                                "tcp_user_timeout"};

INSTANTIATE_TEST_SUITE_P(
    Sources, TimeLimitFallbacks,
    ::testing::Values(FallbackCase{"NothingSet", "", {}, kAllFallbacks},
                      FallbackCase{"UriConnectTimeout",
                                   "postgres://h/app?connect_timeout=3",
                                   {},
                                   {"keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "tcp_user_timeout"}},
                      FallbackCase{"KeywordKeepalives",
                                   "host=h keepalives_idle=60 keepalives_count=9",
                                   {},
                                   {"connect_timeout", "keepalives_interval", "tcp_user_timeout"}},
                      FallbackCase{"PgConnectTimeout",
                                   "host=h",
                                   {{"PGCONNECT_TIMEOUT", "4"}},
                                   {"keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "tcp_user_timeout"}},
                      FallbackCase{"ServiceUserTimeout",
                                   "service=with_user_timeout",
                                   {},
                                   {"connect_timeout", "keepalives_idle", "keepalives_interval",
                                    "keepalives_count"}}));
