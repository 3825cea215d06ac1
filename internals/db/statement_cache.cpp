/*
 * Keeps a recency list of prepared statements and an index into it whose keys are views of the
 * list's own texts, so both must change together. Add makes no room itself: Victim and DropVictim
 * come before it.
 */
#include "internals/db/statement_cache.hpp"

#include <openssl/sha.h>

#include <array>

#include "internals/text/text.hpp"

namespace db::detail {

std::string StatementName(std::string_view sql) {
  static constexpr size_t kDigestBytes = 24;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(sql.data()), sql.size(), digest.data());
  std::string name = "stmtcache_";
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    name += text::HexByte(digest[i]);
  }
  return name;
}

std::optional<std::string> StatementCache::Find(const std::string& sql) {
  auto found = index_.find(sql);
  if (found == index_.end()) return std::nullopt;
  // Splicing moves the node without copying it, so the index's iterator and key stay valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->name;
}

std::optional<std::string> StatementCache::Victim() const {
  if (order_.empty() || order_.size() < capacity_) return std::nullopt;
  return order_.back().name;
}

void StatementCache::DropVictim() {
  if (order_.empty()) return;
  // Must precede pop_back, which destroys the text this key views.
  index_.erase(order_.back().sql);
  order_.pop_back();
}

void StatementCache::Add(const std::string& sql, std::string name) {
  order_.push_front({sql, std::move(name)});
  index_[order_.front().sql] = order_.begin();
}

}  // namespace db::detail
