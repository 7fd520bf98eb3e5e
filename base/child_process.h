#pragma once

// Untrusted files are parsed by libraries that may stop the program on an assertion, read
// out of bounds or run for ever on a malformed one (GDCM, libzip). Those reads run only in
// child processes, started and ended here.
//
// The rule, for every reader: when no child can be started, or a child ends without its
// whole answer (whatever its exit status or signal), the file is refused with a message
// that names it (the DICOM readers first give a file whose child was killed from outside
// one more child: killedFromOutside). Only a sanitizer build then reads the file in this process
// (kReadsHereWhenChildEnds), so that a sanitizer's report in the child meets the same
// fault here, where it is reported; a release build never reads such bytes unprotected.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel {

#if defined(VANTREL_SANITIZE_BUILD)
inline constexpr bool kReadsHereWhenChildEnds = true;
#else
inline constexpr bool kReadsHereWhenChildEnds = false;
#endif

/// Why no child could be started, from errno after `call` failed: "cannot start the
/// protected READER (a child process, so that a malformed file cannot stop vantrel): CALL
/// failed: ...".
Error cannotStartChild(std::string_view reader, const char* call);

/// What a file gets when its child ended without an answer: "the protected READER ended
/// without an answer (exit status 3); the file is refused", `status` as waitpid gives it.
std::string endedWithoutAnswer(std::string_view reader, int status);

/// What a file gets when its child neither answered nor ended within `seconds` (and was
/// ended then): "the protected READER did not answer within 45 seconds; the file is refused".
std::string noAnswerWithin(std::string_view reader, int seconds);

/// Whether a child that ended with `status` (as waitpid gives it) was killed from outside:
/// SIGKILL or SIGTERM, which nothing a reader does on a file sends it (its faults are
/// SIGSEGV, SIGBUS, SIGABRT; its processor limit SIGXCPU). The system's memory killer or
/// another program sent it, and its file was not judged.
bool killedFromOutside(int status);

/// What a file gets when its child was killed from outside on it twice: "the protected
/// READER was killed (SIGKILL, signal 9) twice while reading this file; the file was not
/// judged".
std::string killedTwice(std::string_view reader, int status);

/// Forks a child that runs `body` and then ends with status 0; `keep` (or -1) is the one
/// descriptor it keeps, as descriptor 3. Before `body` the child is hardened: faults end
/// it by their signal (no core file), the terminal's signals are ignored (they are for
/// this process, whose end it follows), it runs no program (execve fails), its standard
/// streams go to /dev/null and every other descriptor of the program's is closed.
/// The child's pid, or why it could not be started (`reader` names it).
Result<pid_t> forkHardened(std::string_view reader, int keep, const std::function<void(int keep)>& body);

/// How child `pid` ended, as waitpid gives it. One that other code reaped first counts as
/// ended by SIGKILL: the cautious reading, under which its file is not taken as read.
int waitChild(pid_t pid);

/// Ends `pid` (SIGKILL) and reaps it: its status.
int endChild(pid_t pid);

/// Ends and reaps `pids`, waiting at most about a second in all: for the program's exit,
/// which leaves no child behind.
void endChildrenAtExit(const std::vector<pid_t>& pids);

/// A child's whole answer, or how it ended without one.
struct ChildReply {
  bool answered = false;
  std::string answer;
  int status = 0;  // as waitpid gives it
};

/// Runs `body` in a hardened child and reads back the string it returns. `prepare` runs in
/// the child first (limits of its own). Only a child that sent its whole answer and ended
/// with status 0 has answered. Why no child could be started, or the reply.
Result<ChildReply> runInChild(std::string_view reader, const std::function<std::string()>& body,
                              const std::function<void()>& prepare = {});

/// Reads all of `size` bytes, through EINTR; false at an end or error first.
bool readExactly(int fd, void* to, std::size_t size);

}  // namespace vantrel
