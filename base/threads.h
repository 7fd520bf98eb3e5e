#pragma once
// Work shared by a few threads.
#include <exception>
#include <functional>
#include <thread>

namespace vantrel {

/// Runs `work` on up to `threads` threads at once, this one among them, and returns when
/// every run has ended; where no more threads can be started, those running do it all.
/// `work` takes its share itself (from a counter it shares), so that any number of runs
/// does the whole of it. The first exception a run throws is thrown here, once every run
/// has ended.
void runOnThreads(unsigned threads, const std::function<void()>& work);

/// Work done on a thread of its own while the caller does other work, or by the caller
/// in wait() when no thread can be started (or `ownThread` is false); wait() rethrows what
/// the work threw. The thread is joined at the latest when this goes.
class Beside {
 public:
  explicit Beside(std::function<void()> work, bool ownThread = true);
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside();
  void wait();

 private:
  void run();
  std::function<void()> work_;
  bool ran_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace vantrel
