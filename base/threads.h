#pragma once
// Work shared by a few threads.
#include <functional>

namespace vantrel {

/// Runs `work` on up to `threads` threads at once, this one among them, and returns when
/// every run has ended; where no more threads can be started, those running do it all.
/// `work` takes its share itself (from a counter it shares), so that any number of runs
/// does the whole of it. The first exception a run throws is thrown here, once every run
/// has ended.
void runOnThreads(unsigned threads, const std::function<void()>& work);

}  // namespace vantrel
