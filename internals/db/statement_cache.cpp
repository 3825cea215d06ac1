#include "internals/db/statement_cache.hpp"

#include <botan/hex.h>
#include <botan/sha2_32.h>

#include <array>
#include <cstdint>

namespace db::detail {

std::string StatementName(std::string_view sql) {
  static constexpr size_t kDigestBytes = 24;
  Botan::SHA_256 sha256;
  std::array<std::uint8_t, 32> digest{};
  sha256.update(reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size());
  sha256.final(digest.data());
  return "stmtcache_" + Botan::hex_encode(digest.data(), kDigestBytes, false);
}

std::optional<std::string> StatementCache::Find(const std::string& sql) {
  auto found = index_.find(sql);
  if (found == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->name;
}

std::optional<std::string> StatementCache::Victim() const {
  if (order_.empty() || order_.size() < capacity_) return std::nullopt;
  return order_.back().name;
}

void StatementCache::DropVictim() {
  if (order_.empty()) return;
  index_.erase(order_.back().sql);
  order_.pop_back();
}

void StatementCache::Add(const std::string& sql, std::string name) {
  order_.push_front({sql, std::move(name)});
  index_[order_.front().sql] = order_.begin();
}

}  // namespace db::detail
