// The per-thread pool of request buffers. See request_buffers.h.
#include "platform/http/request_buffers.h"

namespace tarvex::platform::http::detail {

namespace {

// Enough for the connections of a thread that are in the middle of a request at once, as a
// rule; more than this are freed.
constexpr std::size_t kMaxFree = 16;
// Pooled buffers that grew beyond this for one large request are given back afterwards.
constexpr std::size_t kKeepCapacity = 64 << 10;

}  // namespace

std::unique_ptr<RequestBuffers> BufferPool::Take() {
  if (free.empty()) return std::make_unique<RequestBuffers>();
  std::unique_ptr<RequestBuffers> set = std::move(free.back());
  free.pop_back();
  return set;
}

void BufferPool::Give(std::unique_ptr<RequestBuffers> set) {
  if (free.size() >= kMaxFree) return;
  set->parser.reset();
  set->buffer.clear();
  if (set->buffer.capacity() > kKeepCapacity) set->buffer.shrink_to_fit();
  Message& m = set->msg;
  m.method.clear();
  m.target.clear();
  m.path.clear();
  m.rawQuery.clear();
  m.header.clear();
  m.body.clear();
  if (m.body.capacity() > kKeepCapacity) std::string().swap(m.body);
  set->w.reset();
  if (set->w.bodyBytes().capacity() > kKeepCapacity) set->w = ResponseWriter();
  free.push_back(std::move(set));
}

BufferPool& BufferPool::OfThisThread() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace tarvex::platform::http::detail
