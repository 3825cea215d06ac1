#pragma once

#include <cstdint>
#include <string>

namespace models {

// An account as stored in the table "users". `Password` holds the bcrypt hash text.
struct User {
  std::uint64_t ID = 0;  // assigned by the database on insert
  std::string Name;
  std::string Email;
  std::string Password;
};

}  // namespace models
