// Work shared by a few threads: all of it done once, whatever the number, and a failure
// told to the caller once every run has ended.
#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace vantrel {
namespace {

TEST(RunOnThreads, DoesAllTheWorkOnceAndPassesTheFirstFailureOn) {
  for (const unsigned threads : {0u, 1u, 3u, 16u}) {
    std::vector<std::atomic<int>> done(1000);
    std::atomic<std::size_t> next{0};
    runOnThreads(threads, [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < done.size();) ++done[k];
    });
    for (const auto& d : done) ASSERT_EQ(d.load(), 1) << threads << " threads";

    next = 0;
    std::atomic<int> ended{0};
    EXPECT_THROW(runOnThreads(threads,
                              [&] {
                                for (std::size_t k; (k = next.fetch_add(1)) < done.size();) {
                                  if (k == 500) throw std::runtime_error("item 500");
                                }
                                ++ended;
                              }),
                 std::runtime_error);
    // Every run ended before the failure came out: all but the one that threw.
    EXPECT_EQ(ended.load() + 1, static_cast<int>(std::max(threads, 1u))) << threads << " threads";
  }
}

}  // namespace
}  // namespace vantrel
