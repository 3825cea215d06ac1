/*
 * Checks the names made for SQL texts and the cache that maps a text to its name in
 * least-recently-used order. Making room is the caller's task: ask Victim, call DropVictim if
 * there is one, then Add. Find counts as a use, so even a lookup changes which entry is named
 * next.
 */
#include "internals/db/statement_cache.hpp"

#include <gtest/gtest.h>

namespace {

using db::detail::StatementCache;
using db::detail::StatementName;

TEST(StatementName, IsThePrefixAndFortyEightHexDigitsOfTheSha256) {
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  EXPECT_EQ(StatementName(""), "stmtcache_e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934c");
  EXPECT_EQ(
      StatementName(R"(SELECT * FROM "users" WHERE email = $1 ORDER BY "users"."id" LIMIT $2)"),
      "stmtcache_314469a30cbcc0c4d6c39ce4dc802883701baf5f382df269");
  // One trailing blank is enough to change the name, because the text is hashed as it stands.
  EXPECT_NE(StatementName("SELECT 1"), StatementName("SELECT 1 "));
}

TEST(StatementCacheLru, FindsWhatWasAdded) {
  StatementCache cache(4);
  EXPECT_FALSE(cache.Find("a"));
  cache.Add("a", "name-a");
  EXPECT_EQ(cache.Find("a"), "name-a");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StatementCacheLru, NamesTheLeastRecentlyUsedOnlyWhenFull) {
  StatementCache cache(2);
  cache.Add("a", "name-a");
  EXPECT_FALSE(cache.Victim());
  cache.Add("b", "name-b");
  EXPECT_EQ(cache.Victim(), "name-a");
  cache.Find("a");  // a is now used more recently than b
  EXPECT_EQ(cache.Victim(), "name-b");
  cache.DropVictim();
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_EQ(cache.Find("a"), "name-a");
  // With one entry of two left the cache is no longer full, so there is no victim until "c" is
  // added.
  EXPECT_FALSE(cache.Victim());
  cache.Add("c", "name-c");
  EXPECT_EQ(cache.Victim(), "name-a");
}

TEST(StatementCacheLru, KeepsAtMostItsCapacity) {
  StatementCache cache(3);
  // From the fourth round on, each Add follows one drop. q9 pushes out q6, which leaves q7, q8 and
  // q9.
  for (int i = 0; i < 10; ++i) {
    if (cache.Victim()) cache.DropVictim();
    cache.Add("q" + std::to_string(i), "n" + std::to_string(i));
    EXPECT_LE(cache.size(), 3u);
  }
  EXPECT_FALSE(cache.Find("q6"));
  EXPECT_EQ(cache.Find("q7"), "n7");
  EXPECT_EQ(cache.Find("q9"), "n9");
}

TEST(StatementCacheLru, CapacityZeroNeverHasAVictimToDrop) {
  StatementCache cache(0);
  // Here size equals capacity although there is no entry, so comparing the two is not enough to
  // decide that a victim exists.
  EXPECT_FALSE(cache.Victim());
}

}  // namespace
