#include "platform/runtime/task.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <new>

namespace tarvex::platform::detail {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 32;  // frames up to 2 KiB are recycled; larger ones are rare
constexpr std::size_t kKeptPerClass = 64;

struct FreeFrame {
  FreeFrame* next;
};

// One thread's recycled frames, a stack per size class, bounded so that a burst of waiting
// requests does not keep its frames for ever.
struct FrameCache {
  std::array<FreeFrame*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};

  FrameCache() = default;
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;
  ~FrameCache() {
    for (FreeFrame* f : head)
      while (f != nullptr) ::operator delete(std::exchange(f, f->next));
  }
};

FrameCache& cache() {
  thread_local FrameCache c;
  return c;
}

std::size_t classOf(std::size_t size) { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* AllocateTaskFrame(std::size_t size) {
  std::size_t k = classOf(size);
  if (k >= kClasses) return ::operator new(size);
  FrameCache& c = cache();
  if (FreeFrame* f = c.head[k]) {
    c.head[k] = f->next;
    --c.count[k];
    return f;
  }
  return ::operator new((k + 1) * kGranule);
}

void FreeTaskFrame(void* frame, std::size_t size) noexcept {
  std::size_t k = classOf(size);
  if (k >= kClasses) {
    ::operator delete(frame);
    return;
  }
  FrameCache& c = cache();
  if (c.count[k] >= kKeptPerClass) {
    ::operator delete(frame);
    return;
  }
  c.head[k] = new (frame) FreeFrame{c.head[k]};
  ++c.count[k];
}

}  // namespace tarvex::platform::detail

namespace tarvex::platform {

Turns::Turns(std::chrono::nanoseconds budget) noexcept
    : turn(budget),
      since(std::chrono::steady_clock::now()),
      checkEvery(budget.count() == 0 ? 1 : kStepsPerCheck) {}

bool Turns::Awaiter::postTo(boost::asio::io_context* io, std::coroutine_handle<> h) {
  if (io == nullptr) return false;  // nobody else to let go first: the next turn begins
  boost::asio::post(*io, [h] { h.resume(); });
  return true;
}

}  // namespace tarvex::platform
