#pragma once

// The process-wide hashing engine of the account handlers.

#include "internals/auth/hash_engine.hpp"
#include "internals/errors/error.hpp"

namespace auth {

// Checks the bcrypt core (every lane count and CPU path against known answers), measures how fast
// a full batch hashes on this machine, and starts the engine. An error names what failed; nothing
// is started then.
errors::Result<void> StartHashing(HashEngineOptions options);

// The engine StartHashing started.
HashEngine& Hashing();

}  // namespace auth
