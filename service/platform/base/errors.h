// Error values: a message, an optional wrapped cause, and an identity.
//
// An empty `Error` means success and costs nothing. A failure is a shared handle to an
// immutable node, so copying an error is cheap and two copies are the same error.
//
//   const Error ErrNotFound = Error::New("per_diem_rate: not found");
//   Error e = Wrap("decode body: ", ErrNotFound);
//   e.text();              // "decode body: per_diem_rate: not found"
//   Is(e, ErrNotFound);    // true: identity survives wrapping
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex::platform {

class [[nodiscard]] Error {
 public:
  // Error()
  // Success: no text, no cause.
  Error() = default;

  // Error::New()
  // A plain error whose text is `text`. Each call makes a new identity.
  static Error New(std::string text) { return Error(std::move(text), {}); }

  // True on success. There is deliberately no conversion to bool: `if (err)` would read as
  // success to anyone used to std::expected, yet meant failure here.
  bool ok() const { return node == nullptr; }

  // The full text, prefixes of wrapping errors included; empty on success.
  const std::string& text() const {
    static const std::string empty;
    return node ? node->text : empty;
  }

  // The wrapped cause; an empty error when there is none.
  Error cause() const { return node ? Error(node->cause) : Error(); }

  // Identity, not text: two errors are equal when they are the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.node == b.node; }

  // Wrap()
  // An error whose text is `prefix` followed by the text of `cause` and whose chain reaches
  // `cause`, so `Is(Wrap(p, c), c)` holds. REQUIRES: `cause` is a failure.
  friend Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text;
    text.reserve(prefix.size() + cause.text().size());
    text.append(prefix).append(cause.text());
    return Error(std::move(text), cause.node);
  }

  // Is()
  // True when `target` is `err` or any error that `err` wraps, compared by identity.
  friend bool Is(const Error& err, const Error& target) {
    if (!target.node) return !err.node;
    for (const Node* n = err.node.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };

  Error(std::string text, std::shared_ptr<const Node> cause)
      : node(std::make_shared<const Node>(Node{std::move(text), std::move(cause)})) {}
  explicit Error(std::shared_ptr<const Node> n) : node(std::move(n)) {}

  std::shared_ptr<const Node> node;
};

// Declared again at namespace scope so that `platform::Is(...)` and `platform::Wrap(...)` can
// be spelled out, not only found through the argument's type.
Error Wrap(std::string_view prefix, const Error& cause);
bool Is(const Error& err, const Error& target);

}  // namespace tarvex::platform
