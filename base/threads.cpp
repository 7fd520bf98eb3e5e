/*
 * Runs a callable on helper threads and carries its exceptions back to the calling thread as an
 * exception_ptr. runOnThreads takes a share itself and joins every helper before it rethrows,
 * since they use its local mutex and failure slot. Beside runs its work on a thread started in the
 * constructor, or else inside wait().
 */
#include "base/threads.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel {

void runOnThreads(unsigned threads, const std::function<void()>& work) {
  std::mutex mutex;
  std::exception_ptr failure;
  const auto guarded = [&] {
    try {
      work();
    } catch (...) {
      const std::lock_guard<std::mutex> hold(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(guarded);
    } catch (const std::system_error&) {
      break;  // no more threads: those running do the rest
    }
  }
  guarded();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

Beside::Beside(std::function<void()> work, bool ownThread) : work_(std::move(work)) {
  if (!ownThread) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

Beside::~Beside() {
  if (thread_.joinable()) thread_.join();
}

void Beside::wait() {
  if (thread_.joinable())
    thread_.join();
  else if (!ran_)
    run();
  // The exchange empties the slot, so a second wait() does not throw the same failure again.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Beside::run() {
  ran_ = true;
  try {
    work_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

}  // namespace vantrel
