/*
 * Asks the system for its physical memory and this process's soft limits, keeping nothing between
 * calls, so a limit changed meanwhile counts at the next call.
 */
#include "host/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace vantrel {

std::uint64_t defaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t budget = pages <= 0 || pageSize <= 0
                             ? std::uint64_t{8} << 30
                             : static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
  // Under a limit on the address space (ulimit -v) or the data segment, half of that.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      // With 16 GiB of memory the budget starts at 8 GiB; a soft limit of 4 GiB lowers it to 2
      // GiB, while one of 20 GiB changes nothing.
      budget = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(limit.rlim_cur) / 2);
    }
  }
  return budget;
}

bool addressSpaceLimited() {
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  return false;
}

}  // namespace vantrel
