// Context: what travels with a request: values under keys and an optional deadline.
//
// A context is an immutable chain. Deriving one (`WithValue`, `WithDeadline`) returns a new
// context and never changes the parent; lookups walk from the newest link to the root, so
// the nearest value under a key wins. Copies are cheap and safe to share between threads.
//
//   struct UserKey {};
//   Context ctx = Context().WithValue<UserKey>(std::string("alice"));
//   const std::string* who = std::any_cast<std::string>(ctx.Value<UserKey>());
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

namespace tarvex::platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no values, no deadline.
  Context() = default;

  // Context::WithValue()
  // A derived context that carries `value` under the key type `Key`. Only code that can name
  // `Key` can store or read that value, so a private key type keeps a value private.
  template <class Key>
  [[nodiscard]] Context WithValue(std::any value) const {
    return Context(
        std::make_shared<const Link>(Link{typeid(Key), std::move(value), deadline(), head}));
  }

  // Context::Value()
  // The value carried under `Key`, or nullptr when no link carries one.
  template <class Key>
  const std::any* Value() const {
    for (const Link* l = head.get(); l != nullptr; l = l->parent.get()) {
      if (l->key && *l->key == typeid(Key)) return &l->value;
    }
    return nullptr;
  }

  // Context::WithDeadline()
  // A derived context whose deadline is the earlier of `at` and the parent's deadline.
  [[nodiscard]] Context WithDeadline(Clock::time_point at) const {
    auto d = deadline();
    if (d && *d < at) at = *d;
    return Context(std::make_shared<const Link>(Link{std::nullopt, {}, at, head}));
  }

  // The deadline, if any link set one.
  std::optional<Clock::time_point> deadline() const { return head ? head->deadline : std::nullopt; }

 private:
  struct Link {
    std::optional<std::type_index> key;  // empty for a link that only sets a deadline
    std::any value;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const Link> parent;
  };

  explicit Context(std::shared_ptr<const Link> l) : head(std::move(l)) {}

  std::shared_ptr<const Link> head;
};

}  // namespace tarvex::platform
