#pragma once

// Starting the hashing engine of the account handlers.

#include <memory>

#include "internals/auth/hash_engine.hpp"
#include "internals/errors/error.hpp"

namespace auth {

// Checks the bcrypt core (every lane count against known answers), measures how fast
// a full batch hashes on this machine, and starts an engine. An error names what failed; nothing
// is started then.
errors::Result<std::unique_ptr<HashEngine>> StartHashing(HashEngineOptions options);

}  // namespace auth
