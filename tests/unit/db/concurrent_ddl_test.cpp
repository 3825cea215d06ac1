/*
 * Checks how a failed schema change is sorted: as a collision with another session making the same
 * change, or as a failure of its own. Each case pairs a message with the SQLSTATE kept beside it,
 * builds an error from the two and compares the verdict. The code decides in these cases except
 * for XX000, where the wording has to settle it.
 */
#include "internals/db/concurrent_ddl.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CollisionCase {
  const char* name;
  std::string text;
  // Empty when the error did not come with a code from the server, as with a refused connection.
  // Such an error is no collision, even if its text quotes a collision's code.
  std::string sqlstate;  // as the server sent it beside the message
  bool collided;
};

// The suite is instantiated without a name generator, so its tests are numbered; this puts the
// case's name beside the number in the output.
void PrintTo(const CollisionCase& c, std::ostream* os) {
  *os << c.name;
}

class ConcurrentChange : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(ConcurrentChange, IsToldFromOtherFailuresByItsSqlState) {
  // The order matters: text first, then code. Both are strings, so swapping them would still
  // compile.
  const errors::Error error{GetParam().text, GetParam().sqlstate};
  EXPECT_EQ(db::detail::CollidedWithConcurrentChange(error), GetParam().collided);
}

// XX000 is PostgreSQL's general internal error, so it appears with both verdicts: "tuple
// concurrently updated" collides, "could not open file" does not. Class 23 is split too, by its
// full code: 23505 on a catalog index means the same type was inserted twice at once, while 23502
// reports null values in the table's own rows. Matching on the first two characters would
// therefore be too coarse.
INSTANTIATE_TEST_SUITE_P(
    ServerErrors, ConcurrentChange,
    ::testing::Values(
        CollisionCase{"TableCreatedFirst",
                      "ERROR: relation \"users\" already exists (SQLSTATE 42P07)", "42P07", true},
        CollisionCase{"RowTypeInsertedAtOnce",
                      "ERROR: duplicate key value violates unique constraint "
                      "\"pg_type_typname_nsp_index\" (SQLSTATE 23505)",
                      "23505", true},
        CollisionCase{"ColumnAddedFirst",
                      "ERROR: column \"password\" of relation \"users\" already exists "
                      "(SQLSTATE 42701)",
                      "42701", true},
        CollisionCase{"ConstraintDroppedFirst",
                      "ERROR: constraint \"uni_users_email\" of relation \"users\" does not "
                      "exist (SQLSTATE 42704)",
                      "42704", true},
        CollisionCase{"Deadlock", "ERROR: deadlock detected (SQLSTATE 40P01)", "40P01", true},
        CollisionCase{"CatalogRowUpdatedConcurrently",
                      "ERROR: tuple concurrently updated (SQLSTATE XX000)", "XX000", true},
        CollisionCase{"OtherInternalError", "ERROR: could not open file (SQLSTATE XX000)", "XX000",
                      false},
        CollisionCase{"NullsInANewNotNullColumn",
                      "ERROR: column \"name\" of relation \"users\" contains null values "
                      "(SQLSTATE 23502)",
                      "23502", false},
        CollisionCase{"PermissionDenied",
                      "ERROR: permission denied for schema public (SQLSTATE 42501)", "42501",
                      false},
        CollisionCase{"ConnectionLost",
                      "failed to connect to `user=a database=b`: 127.0.0.1:5432 (127.0.0.1): "
                      "dial error: Connection refused",
                      "", false},
        // The text is not read for the code: a message of a trigger or a rule may end like one.
        CollisionCase{"MessageThatLooksLikeACollision",
                      "ERROR: refused (SQLSTATE 42P07) (SQLSTATE P0001)", "P0001", false},
        CollisionCase{"TextWithoutTheServersCode", "ERROR: x (SQLSTATE 42P07)", "", false}));

}  // namespace
