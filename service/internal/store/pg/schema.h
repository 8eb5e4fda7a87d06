// The PostgreSQL schema of the rate register and its migration. Versions are applied in order,
// each once, under an advisory lock, so any number of instances may start at the same time.
#pragma once

#include <string_view>
#include <vector>

#include "platform/base/errors.h"
#include "platform/pg/conn.h"
#include "platform/runtime/task.h"

namespace tarvex::store::pg {

// Every migration, version n at index n-1. Append new versions; never change a shipped one.
const std::vector<std::string_view>& Migrations();

// Migrate()
// Brings the database of `conn` to the newest version: takes the migration lock, applies the
// versions it has not seen in one transaction, and releases the lock. Errors: the server's
// message, after which nothing of that run is kept.
platform::Task<platform::Error> Migrate(platform::pg::Connection& conn);

// The range end of an open validity range, 9999-12-31T00:00:00Z, in nanoseconds since
// 0001-01-01T00:00:00Z, as the schema writes it.
inline constexpr std::string_view kFarFutureNanos = "315537811200000000000";

}  // namespace tarvex::store::pg
