#include "base/threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

void runOnThreads(unsigned threads, const std::function<void()>& work) {
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: those running do the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace vantrel
