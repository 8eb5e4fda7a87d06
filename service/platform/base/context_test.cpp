/*
 * Checks that deriving a context leaves its ancestors as they were, that values are found by key
 * type, and that a child's deadline can move earlier but not later. Get turns a lookup into text,
 * so a string comparison tells a stored string from a missing key or a value of another type.
 * Deadlines are compared as time points; no test waits for one to pass.
 */
#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform {
namespace {

struct UserKey {};
struct TraceKey {};

using namespace std::chrono_literals;

// The text stored under `Key`, or "<none>".
template <class Key>
std::string Get(const Context& ctx) {
  const std::any* v = ctx.Value<Key>();
  if (v == nullptr) return "<none>";
  // The pointer form of any_cast gives nullptr on a type mismatch instead of throwing.
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : "<not a string>";
}

TEST(Context, EmptyHasNothing) {
  const Context ctx;
  EXPECT_EQ(nullptr, ctx.Value<UserKey>());
  EXPECT_FALSE(ctx.deadline().has_value());
}

TEST(Context, DerivingNeverChangesTheParent) {
  const Context root;
  const Context alice = root.WithValue<UserKey>(std::string("alice"));
  const Context bob = alice.WithValue<UserKey>(std::string("bob"));
  const Context timed = bob.WithDeadline(Context::Clock::now() + 1h);

  EXPECT_EQ("<none>", Get<UserKey>(root));
  EXPECT_EQ("alice", Get<UserKey>(alice));
  EXPECT_EQ("bob", Get<UserKey>(bob));  // the nearest value wins
  // The deadline link has no key, so the lookup steps over it to bob's link.
  EXPECT_EQ("bob", Get<UserKey>(timed));
  EXPECT_FALSE(bob.deadline().has_value());
  EXPECT_TRUE(timed.deadline().has_value());
}

TEST(Context, KeysAreTypes) {
  const Context ctx = Context()
                          .WithValue<UserKey>(std::string("alice"))
                          .WithValue<TraceKey>(std::string("t-1"))
                          .WithDeadline(Context::Clock::now() + 1h);
  EXPECT_EQ("alice", Get<UserKey>(ctx));  // found past links of other keys
  EXPECT_EQ("t-1", Get<TraceKey>(ctx));
  EXPECT_EQ("<none>", Get<TraceKey>(Context().WithValue<UserKey>(std::string("x"))));
  EXPECT_EQ("<not a string>", Get<UserKey>(Context().WithValue<UserKey>(42)));
}

TEST(Context, EarlierDeadlineWins) {
  // One clock reading serves all the checks, so the sums can be compared for exact equality.
  const auto now = Context::Clock::now();
  const Context parent = Context().WithDeadline(now + 5s);
  EXPECT_EQ(now + 5s, parent.deadline());
  EXPECT_EQ(now + 5s, parent.WithDeadline(now + 10s).deadline());
  EXPECT_EQ(now + 1s, parent.WithDeadline(now + 1s).deadline());
  EXPECT_EQ(now + 5s, parent.deadline());
  // A value link keeps the deadline of its parent.
  EXPECT_EQ(now + 5s, parent.WithValue<UserKey>(std::string("a")).deadline());
}

}  // namespace
}  // namespace tarvex::platform
