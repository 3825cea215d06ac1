// How a present column is judged against its description, and the statements that follow.

#include "internals/db/ddl.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internals/db/schema.hpp"
#include "internals/db/table_facts.hpp"

namespace {

using db::detail::ColumnFacts;
using db::detail::kUsers;
using db::detail::MakeColumnFacts;

// Returns a reference into kUsers itself, not a copy. An unknown name aborts the whole test
// program, so a misspelt column can't go on to be compared as if it were another one.
const db::detail::Column& Field(std::string_view name) {
  for (const auto& column : kUsers.columns) {
    if (column.name == name) return column;
  }
  std::abort();
}

TEST(ColumnFacts, ASequenceOrAnIdentityIsNotADefault) {
  // The arguments after name and type are nullable, default expression, identity and has-comment,
  // in that order.
  auto serial =
      MakeColumnFacts("id", "int8", false, "nextval('users_id_seq'::regclass)", false, false);
  EXPECT_EQ(serial.default_value, std::nullopt);

  // A schema prefix inside the quotes doesn't stop the sequence from being recognised.
  auto qualified = MakeColumnFacts("id", "int8", false, "nextval('public.users_id_seq'::regclass)",
                                   false, false);
  EXPECT_EQ(qualified.default_value, std::nullopt);

  auto identity = MakeColumnFacts("id", "int8", false, std::nullopt, true, false);
  EXPECT_EQ(identity.default_value, std::nullopt);

  // Only a sequence named "…seq" counts; any other expression is a default.
  auto counter = MakeColumnFacts("n", "int8", false, "nextval('counter'::regclass)", false, false);
  EXPECT_EQ(counter.default_value, "nextval('counter'::regclass)");

  // An empty-string default is still a default: it is kept word for word, cast included, and so
  // differs from nullopt.
  auto plain = MakeColumnFacts("email", "text", true, "''::text", false, false);
  EXPECT_EQ(plain.default_value, "''::text");
}

// The two expectations are separate because they can disagree. NullableAlone has a statement yet
// needs_alter is false, while CommentOnly has needs_alter true and no statement at all.
struct AlterCase {
  const char* name;
  ColumnFacts facts;  // of "email"
  bool needs_alter;
  std::vector<std::string> statements;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// AlterCase; without it a failing case would be printed as raw bytes.
void PrintTo(const AlterCase& c, std::ostream* os) {
  *os << c.name;
}

class PresentColumn : public ::testing::TestWithParam<AlterCase> {};

TEST_P(PresentColumn, IsAlteredOnlyForTypeDefaultOrComment) {
  const auto& email = Field("email");
  EXPECT_EQ(db::detail::NeedsAlter(email, GetParam().facts), GetParam().needs_alter);
  EXPECT_EQ(db::detail::AlterColumnSQL(kUsers, email, GetParam().facts), GetParam().statements);
}

// The trailing space lets each case append its clause directly. It is a std::string because two
// string literals can't be joined with +.
const std::string kAlter = R"(ALTER TABLE "users" ALTER COLUMN "email" )";

// The vectors are compared in order: type, then NOT NULL, then default. In EverythingAtOnce,
// citext gives the TYPE clause, nullable gives SET NOT NULL and 'x'::citext gives DROP DEFAULT,
// while the comment adds no statement. Type names match whatever their case.
INSTANTIATE_TEST_SUITE_P(
    Email, PresentColumn,
    ::testing::Values(
        AlterCase{"Matching",
                  MakeColumnFacts("email", "text", false, std::nullopt, false, false),
                  false,
                  {}},
        AlterCase{"TypeNameInCapitals",
                  MakeColumnFacts("email", "TEXT", false, std::nullopt, false, false),
                  false,
                  {}},
        AlterCase{"NullableAlone",
                  MakeColumnFacts("email", "text", true, std::nullopt, false, false),
                  false,
                  {kAlter + "SET NOT NULL"}},
        AlterCase{"NullableVarchar",
                  MakeColumnFacts("email", "varchar", true, std::nullopt, false, false),
                  true,
                  {kAlter + R"(TYPE text USING "email"::text)", kAlter + "SET NOT NULL"}},
        AlterCase{"EverythingAtOnce",
                  MakeColumnFacts("email", "citext", true, "'x'::citext", false, true),
                  true,
                  {kAlter + R"(TYPE text USING "email"::text)", kAlter + "SET NOT NULL",
                   kAlter + "DROP DEFAULT"}},
        AlterCase{"Default",
                  MakeColumnFacts("email", "text", false, "''::text", false, false),
                  true,
                  {kAlter + "DROP DEFAULT"}},
        AlterCase{"CommentOnly",
                  MakeColumnFacts("email", "text", false, std::nullopt, false, true),
                  true,
                  {}},
        AlterCase{"SequenceIsNoDefault",
                  MakeColumnFacts("email", "text", false, "nextval('users_email_seq'::regclass)",
                                  false, false),
                  false,
                  {}}));

TEST(Statements, AreBuiltFromQuotedNames) {
  // The match is exact, down to the missing space after each comma. The id column carries no NOT
  // NULL, and its key is a clause at the end.
  EXPECT_EQ(db::detail::CreateTableSQL(kUsers),
            R"(CREATE TABLE "users" ("id" bigserial,"name" text NOT NULL,"email" text NOT NULL,)"
            R"("password" text NOT NULL,PRIMARY KEY ("id")))");
  EXPECT_EQ(db::detail::AddColumnSQL(kUsers, Field("name")),
            R"(ALTER TABLE "users" ADD "name" text NOT NULL)");
  // Adding the key column on its own brings no PRIMARY KEY clause with it.
  EXPECT_EQ(db::detail::AddColumnSQL(kUsers, Field("id")),
            R"(ALTER TABLE "users" ADD "id" bigserial)");
  // The constraint name is uni_, the table and the column joined by underscores, quoted as one
  // name.
  EXPECT_EQ(db::detail::DropUniqueSQL(kUsers, Field("email")),
            R"(ALTER TABLE "users" DROP CONSTRAINT "uni_users_email")");
}

}  // namespace
