/*
 * Runs a real Orthanc server as a child process for the tests, fills it through storescu and
 * queries it over HTTP through curl. The server and the helper programs go through the same path:
 * spawn gives each a process group of its own, remember records the group, and waitFor reaps the
 * child. The recorded groups are shared with the exit and signal handlers, which kill whatever
 * still runs when the test process ends early. A server's files and logs stay under its root
 * directory.
 */
#include "tests/orthanc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/fixtures.h"

namespace vantrel::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Process groups of the servers still running, for the exit and signal handlers.
constexpr int kMaxServers = 8;
// A slot holds 0 when free, otherwise a group id. Helper programs started by runProgram are
// recorded here too. The type is one that a signal handler may read while normal code writes it.
volatile sig_atomic_t runningGroups[kMaxServers] = {};

// A negative pid addresses the whole group, so children of the server die too. Free slots must be
// skipped, since kill with 0 would hit the test's own group.
void killAll() {
  for (auto& group : runningGroups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

// The handlers there before ours (a sanitizer's, the test framework's), which ours hand
// the signal on to, so that a fault is still reported as they report it.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGQUIT};
struct sigaction previousAction[NSIG];
volatile sig_atomic_t installedBy = 0;

// Ends the recorded groups, puts the earlier handler back and lets the signal reach it. A positive
// si_code means the kernel raised the fault, so returning repeats it; a SIGSEGV sent by kill would
// not come back and has to be raised again.
void onFatalSignal(int signal, siginfo_t* info, void*) {
  // A child forked from the test and not yet past its own set-up has our handler too: the
  // servers are not its to end.
  if (::getpid() == installedBy) killAll();
  ::sigaction(signal, &previousAction[signal], nullptr);
  // A fault comes back when the instruction runs again, to the handler before ours.
  if ((signal == SIGSEGV || signal == SIGBUS) && info != nullptr && info->si_code > 0) return;
  ::raise(signal);
}

void installCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(killAll);
    installedBy = ::getpid();
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_ONSTACK lets the handler run on an alternate stack where one is set up, which a SIGSEGV
    // from stack overflow needs.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int s : kCleanupSignals) ::sigaction(s, &action, &previousAction[s]);
  });
}

void remember(pid_t group, bool add) {
  for (auto& slot : runningGroups) {
    if (add ? slot == 0 : slot == group) {
      slot = add ? group : 0;
      return;
    }
  }
}

// Waits for `pid` at most `timeout`; true when it ended (and was reaped).
bool waitFor(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto end = Clock::now() + timeout;
  int st = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is nothing left to wait for, so it counts as ended, with status -1
    // because the real one is unknown. WIFEXITED is false for -1, so runProgram does not take it
    // for success.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = r == pid ? st : -1;
      return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Forks and execs `argv` in a process group of its own that dies with us; output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Child and parent both call setpgid, so the group exists before either goes on, and a later
  // kill(-pid) finds it whichever ran first.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come. _exit also skips
    // the atexit handler, which would kill the parent's servers.
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

}  // namespace

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int runProgram(const std::vector<std::string>& argv, const fs::path& log, int timeoutSeconds) {
  installCleanup();
  const pid_t pid = spawn(argv, log);
  remember(pid, true);
  int status = 0;
  const bool ended = waitFor(pid, std::chrono::seconds(timeoutSeconds), &status);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(10));
  }
  remember(pid, false);
  // Gives the program's exit code, or -1 when it timed out or died from a signal. A program that
  // could not be executed shows up as 127.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OrthancServer::OrthancServer(fs::path root, std::string encoding)
    : root_(std::move(root)), encoding_(std::move(encoding)) {
  installCleanup();
  fs::create_directories(root_ / "storage");
  start();
}

OrthancServer::~OrthancServer() { stop(); }

void OrthancServer::start() {
  // A port found free may be taken before Orthanc binds it: then try others.
  const bool keepPorts = dicomPort_ != 0;
  // A restart first tries the ports it had before; later attempts draw new ones.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!keepPorts || attempt > 0) {
      dicomPort_ = freeLoopbackPort();
      do httpPort_ = freeLoopbackPort();
      while (httpPort_ == dicomPort_);
    }
    // Orthanc 1.10 listens for DICOM on every interface and has no option to bind to one:
    // it accepts only our AE title from 127.0.0.1, and HTTP only from this machine.
    std::ostringstream config;
    config << "{\n"
           << "  \"Name\": \"vantrel-test\",\n"
           << "  \"StorageDirectory\": \"" << (root_ / "storage").string() << "\",\n"
           << "  \"IndexDirectory\": \"" << (root_ / "storage").string() << "\",\n"
           << "  \"Plugins\": [],\n"
           << "  \"HttpServerEnabled\": true, \"HttpPort\": " << httpPort_ << ",\n"
           << "  \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false,\n"
           << "  \"WebDavEnabled\": false, \"OrthancExplorerEnabled\": false,\n"
           << "  \"DicomServerEnabled\": true, \"DicomAet\": \"" << kAeTitle << "\", \"DicomPort\": " << dicomPort_
           << ",\n"
           << "  \"DicomCheckCalledAet\": true, \"DicomCheckModalityHost\": true,\n"
           << "  \"DicomAlwaysAllowEcho\": false, \"DicomAlwaysAllowStore\": false,\n"
           << "  \"DicomAlwaysAllowFind\": false, \"DicomAlwaysAllowGet\": false, \"DicomAlwaysAllowMove\": false,\n"
           << "  \"DicomModalities\": { \"vantrel\": { \"AET\": \"" << kOurAeTitle
           << "\", \"Host\": \"127.0.0.1\", \"Port\": 1 } },\n"
           << "  \"DicomScpTimeout\": 30, \"ConcurrentJobs\": 1, \"HttpsVerifyPeers\": false,\n"
           << "  \"DefaultEncoding\": \"" << encoding_ << "\"\n"
           << "}\n";
    const fs::path configPath = root_ / "orthanc.json";
    std::ofstream(configPath) << config.str();
    const fs::path log = root_ / "orthanc.log";
    // The log is appended to, so the start message of an earlier run may still be in it. Searching
    // from the old size finds only the new one.
    const auto logStart = fs::exists(log) ? fs::file_size(log) : 0;
    pid_ = spawn({ORTHANC_PROGRAM, configPath.string()}, log);
    remember(pid_, true);
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      int status = 0;
      if (waitFor(pid_, std::chrono::milliseconds(0), &status)) break;  // it stopped: try again
      if (readBytes(log).find("Orthanc has started", logStart) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Also needed when the process has already ended: it frees the slot and resets pid_ before the
    // next attempt.
    stop(true);
  }
  throw std::runtime_error("Orthanc did not start; its log: " + (root_ / "orthanc.log").string() + "\n" +
                           readBytes(root_ / "orthanc.log"));
}

// Does nothing without a running server, so repeated calls are harmless. SIGTERM gives Orthanc 15
// seconds to shut down in order before SIGKILL follows. The ports are kept for a later start.
void OrthancServer::stop(bool kill) {
  if (pid_ <= 0) return;
  if (!kill) {
    ::kill(-pid_, SIGTERM);
    if (!waitFor(pid_, std::chrono::seconds(15))) kill = true;
  }
  if (kill) {
    ::kill(-pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(15));
  }
  remember(pid_, false);
  pid_ = -1;
}

bool OrthancServer::load(const std::vector<fs::path>& files) const {
  std::vector<std::string> argv = {STORESCU_PROGRAM,
                                   "-aet",
                                   kOurAeTitle,
                                   "-aec",
                                   kAeTitle,
                                   "-to",
                                   "30",
                                   "-ta",
                                   "30",
                                   "-td",
                                   "30",
                                   "127.0.0.1",
                                   std::to_string(dicomPort_)};
  for (const auto& f : files) argv.push_back(f.string());
  return runProgram(argv, root_ / "storescu.log") == 0;
}

// Returns the response body, or an empty string on failure; --fail makes HTTP errors count as
// such. A body turns the request into a POST. curl's limit of 20 seconds lies below runProgram's
// 30, so curl normally gives up first and logs the reason.
std::string OrthancServer::rest(const std::string& path, const std::string* body) const {
  static int count = 0;
  const fs::path out = root_ / ("rest" + std::to_string(++count) + ".json");
  std::vector<std::string> argv = {CURL_PROGRAM, "--silent", "--show-error", "--fail",    "--max-time", "20",
                                   "--noproxy",  "*",        "--output",     out.string()};
  if (body) {
    argv.push_back("--data-binary");
    argv.push_back(*body);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(httpPort_) + path);
  if (runProgram(argv, root_ / "curl.log", 30) != 0) return {};
  return readBytes(out);
}

}  // namespace vantrel::testing
