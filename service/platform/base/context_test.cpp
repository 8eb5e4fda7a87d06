#include "platform/base/context.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform {
namespace {

struct userKey {};
struct traceKey {};

using namespace std::chrono_literals;

// The text stored under `Key`, or "<none>".
template <class Key>
std::string Get(const Context& ctx) {
  const std::any* v = ctx.Value<Key>();
  if (v == nullptr) return "<none>";
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : "<not a string>";
}

TEST(Context, EmptyHasNothing) {
  const Context ctx;
  EXPECT_EQ(nullptr, ctx.Value<userKey>());
  EXPECT_FALSE(ctx.deadline().has_value());
}

TEST(Context, DerivingNeverChangesTheParent) {
  const Context root;
  const Context alice = root.WithValue<userKey>(std::string("alice"));
  const Context bob = alice.WithValue<userKey>(std::string("bob"));
  const Context timed = bob.WithDeadline(Context::Clock::now() + 1h);

  EXPECT_EQ("<none>", Get<userKey>(root));
  EXPECT_EQ("alice", Get<userKey>(alice));
  EXPECT_EQ("bob", Get<userKey>(bob));  // the nearest value wins
  EXPECT_EQ("bob", Get<userKey>(timed));
  EXPECT_FALSE(bob.deadline().has_value());
  EXPECT_TRUE(timed.deadline().has_value());
}

TEST(Context, KeysAreTypes) {
  const Context ctx = Context()
                          .WithValue<userKey>(std::string("alice"))
                          .WithValue<traceKey>(std::string("t-1"))
                          .WithDeadline(Context::Clock::now() + 1h);
  EXPECT_EQ("alice", Get<userKey>(ctx));  // found past links of other keys
  EXPECT_EQ("t-1", Get<traceKey>(ctx));
  EXPECT_EQ("<none>", Get<traceKey>(Context().WithValue<userKey>(std::string("x"))));
  EXPECT_EQ("<not a string>", Get<userKey>(Context().WithValue<userKey>(42)));
}

TEST(Context, EarlierDeadlineWins) {
  const auto now = Context::Clock::now();
  const Context parent = Context().WithDeadline(now + 5s);
  EXPECT_EQ(now + 5s, parent.deadline());
  EXPECT_EQ(now + 5s, parent.WithDeadline(now + 10s).deadline());
  EXPECT_EQ(now + 1s, parent.WithDeadline(now + 1s).deadline());
  EXPECT_EQ(now + 5s, parent.deadline());
  // A value link keeps the deadline of its parent.
  EXPECT_EQ(now + 5s, parent.WithValue<userKey>(std::string("a")).deadline());
}

}  // namespace
}  // namespace tarvex::platform
