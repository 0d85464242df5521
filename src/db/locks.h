#pragma once
// Every fixed advisory lock key of the system, in one place: two features
// taking the same key by accident would serialise each other for no reason.
#include <cstdint>

namespace ravenly::db {

// Transaction-scoped advisory locks (pg_advisory_xact_lock).
inline constexpr std::int64_t kMigrationLock = 483219704;    // the migration script at start
inline constexpr std::int64_t kSetupLock = 483219705;        // the first set-up
inline constexpr std::int64_t kPeeringLock = 483219706;      // enabling peering, accepting a join
inline constexpr std::int64_t kCloudSignupLock = 483219708;  // hosted sign-up capacity

// Seeds of text-keyed locks (pg_advisory_xact_lock(hashtextextended(text, seed))).
inline constexpr std::int64_t kSourceLockSeed = 0;        // event acceptance per source
inline constexpr std::int64_t kOperationsLockSeed = 911;  // operations records per workspace

// Base of the journal fence lock keys; a key is this plus the sequence value
// the transaction saw. Readers look only at keys within 2^48 above it.
inline constexpr std::int64_t kJournalFenceBase = 6485183463413514240;  // 0x5A00000000000000

}  // namespace ravenly::db
