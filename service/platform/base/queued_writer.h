// QueuedWriter: text that any thread hands over, written to one file descriptor in order by a
// thread of the writer's own, so that nobody who writes waits for the output (a reader of
// standard error that stalls holds up no io thread). The logger and the diagnostics each keep
// their own rules for what to take and what to drop; this is their common queue and its drain.
//
//   QueuedWriter out(STDERR_FILENO, {.batchBytes = 64 << 10});
//   out.Locked([&](QueuedWriter::Queue& q) {
//     if (q.bytes() + line.size() <= kMost) q.Push(std::move(line));  // else the owner counts it
//   });
//   out.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
//
// An owner's rules run under the writer's lock (`Locked`), so the owner's own counts share the
// queue's lock, and so does the summary line the thread asks the owner for (`Options::summary`).
// Text that cannot be written at all (the reader has gone) is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace tarvex::platform {

class QueuedWriter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Queued texts are joined into one write up to this many bytes; 0 writes one at a time.
    std::size_t batchBytes = 0;
    // The line that sums up what the owner dropped, once `Queue::Summarize` asked for one: called
    // by the writer's thread under the lock when the queue is out and the line is due (or a
    // `Flush` waits for it).
    std::function<std::string()> summary;
  };

 private:
  struct Shared;  // the queue and its lock, shared with the thread

 public:
  // QueuedWriter::Queue
  // The queue as an owner sees it inside `Locked`.
  class Queue {
   public:
    std::size_t lines() const { return texts.size(); }
    std::size_t bytes() const { return queuedBytes; }
    // Queues `text` as it is (line feed included).
    void Push(std::string text);
    // Asks for the summary line, written once what is queued is out and `due` has come, or
    // earlier when a `Flush` waits for it. An earlier request that is still pending keeps its
    // time.
    void Summarize(Clock::time_point due);

   private:
    friend class QueuedWriter;
    friend struct QueuedWriter::Shared;
    std::deque<std::string> texts;
    std::size_t queuedBytes = 0;
    bool summaryAsked = false;
    Clock::time_point summaryDue;
    bool changed = false;  // something came in during this `Locked`
  };

  // Starts the writing thread, which takes no signal: a stop signal is the main thread's, and a
  // write to a pipe whose reader has gone only fails with EPIPE.
  QueuedWriter(int fd, Options options);
  // `Stop` without a deadline, unless the owner has stopped the writer already.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // QueuedWriter::Locked()
  // Calls `f(Queue&)` under the writer's lock, and wakes the thread for what `f` queued.
  template <class F>
  void Locked(F&& f) {
    locked(&f, [](void* fn, Queue& q) { (*static_cast<std::remove_reference_t<F>*>(fn))(q); });
  }

  // QueuedWriter::Flush()
  // Waits until everything queued so far is written (or dropped because the output failed) and
  // a summary asked for is out, which then goes out without waiting for its time. False when
  // `deadline` passes first.
  bool Flush(Clock::time_point deadline);

  // QueuedWriter::Stop()
  // Drops what is queued and ends the thread after the write in hand, waiting for that until
  // `deadline`. False when the deadline passed first: the thread, stuck in a write that never
  // returns, is then left to the process (it touches nothing but the queue it shares).
  bool Stop(Clock::time_point deadline);

 private:
  void locked(void* fn, void (*call)(void*, Queue&));

  std::shared_ptr<Shared> shared;
  std::thread thread;
};

}  // namespace tarvex::platform
