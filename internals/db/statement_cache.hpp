#pragma once

// The prepared statements of one connection: which statement texts are prepared on the server under
// which name, at most `capacity` of them, the least recently used dropped first.

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace db::detail {

// "stmtcache_" and the first 24 bytes of the SHA-256 of `sql` in lowercase hexadecimal.
std::string StatementName(std::string_view sql);

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return order_.size(); }

  // The name `sql` is prepared under, marking it the most recently used; nothing when not cached.
  std::optional<std::string> Find(const std::string& sql);
  // The name of the statement that must be dropped before another one can be added; nothing while
  // there is room.
  std::optional<std::string> Victim() const;
  // Forgets the least recently used statement (after it was released on the server).
  void DropVictim();
  // Records that `sql` is now prepared under `name`, as the most recently used.
  void Add(const std::string& sql, std::string name);

 private:
  struct Entry {
    std::string sql;
    std::string name;
  };
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace db::detail
