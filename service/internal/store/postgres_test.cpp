/*
 * Checks that the placeholder backend refuses calls made through the `RateStore` interface with
 * its own error. Each call is run to its end and reduced to a plain `platform::Error`, so
 * operations with different result types fit one table, which a single loop then checks.
 */
#include "store/postgres.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/rate_testing.h"
#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "testing/task_testing.h"

namespace tarvex::store {
namespace {

using platform::DateTime;

// The error of a failed call, or a marker when it succeeded. The call finishes at once.
template <class T>
platform::Error errorOf(platform::Task<std::expected<T, platform::Error>> call) {
  auto r = platform::RunNow(std::move(call));
  // The marker's text differs from the refusal's, so a call that wrongly succeeds fails the text
  // check below instead of being read for an error it lacks.
  return r ? platform::Error::New("succeeded") : r.error();
}

TEST(PostgresTest, RefusesEveryOperation) {
  auto made = NewPostgres();
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<RateStore> pg = *made;
  ASSERT_NE(pg, nullptr);
  const platform::Context ctx;
  const DateTime day = DateTime::FromCivil(2024, 1, 1);

  const model::NewRateInput in = model::samples::ProposedRate("DE", std::nullopt, day);

  // The calls run while this table is built, from top to bottom. The second `Create` repeats the
  // first one's input and must meet the same refusal, not an overlap.
  const struct {
    std::string name;
    platform::Error err;
  } calls[] = {
      {"List", errorOf(pg->List(ctx, {}))},
      {"List of a country, active only",
       errorOf(pg->List(ctx, {.Country = "DE", .ActiveOnly = true}))},
      {"Get", errorOf(pg->Get(ctx, "PDR-1"))},
      {"Create", errorOf(pg->Create(ctx, in, "alice", day))},
      {"Create again", errorOf(pg->Create(ctx, in, "alice", day))},
      {"Retire", errorOf(pg->Retire(ctx, "PDR-1", day, "bob", day))},
      {"AttachAttestation",
       platform::RunNow(pg->AttachAttestation(ctx, "PDR-1", "sha256:" + std::string(64, 'a')))},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, errPGUnimplemented));
    EXPECT_EQ(c.err.text(), "postgres store is a skeleton; use NewMemory for now");
    for (const auto& sentinel : {ErrNotFound, ErrOverlap, ErrAlreadyRetired}) {
      EXPECT_FALSE(Is(c.err, sentinel));
    }
  }
}

}  // namespace
}  // namespace tarvex::store
