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
// Brings the database of `conn` to the newest version. Reads the applied version first, without
// DDL: on a current schema it only checks that the role may do what the service does (read,
// insert and update the tables). Else it takes the migration lock, applies the versions not
// yet applied in one transaction, and releases the lock. Errors: the server's message, after
// which nothing of that run is kept; `ErrMisconfigured` when the role lacks a privilege, with
// the GRANT statements that mend it, or may not make the versions the schema lacks.
platform::Task<platform::Error> Migrate(platform::pg::Connection& conn);

// SQLSTATE insufficient_privilege: the role may not do what a statement does.
inline constexpr std::string_view kInsufficientPrivilege = "42501";

// The range end that version 1 gave an open validity range, 9999-12-31T00:00:00Z, in
// nanoseconds since 0001-01-01T00:00:00Z. From version 2 an open range has no end.
inline constexpr std::string_view kFarFutureNanos = "315537811200000000000";

}  // namespace tarvex::store::pg
