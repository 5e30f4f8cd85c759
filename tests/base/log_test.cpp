/*
 * Runs the logger against its real outputs and compares what comes out byte for byte. For the two
 * standard streams a message is logged while both descriptors are redirected, so a test sees the
 * right stream filled and the other one left empty. For the system log a forked child listens on a
 * socket of its own and passes the received datagram to the parent through a pipe. The output mode
 * is process-wide state, so the stream helper puts it back to standard error after each message.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing.h"

using namespace mailvex;

namespace {

// Works on descriptor 1 rather than on the `stdout` object, so output written through either is
// caught. The old descriptor is kept as a duplicate and put back after `body`.
template <typename F>
std::string capture_stdout(F&& body) {
  // Text still buffered from before must leave now, or it would end up in the capture file.
  std::fflush(stdout);
  testing_support::ScratchDir io;
  const auto path = io / "captured";
  const int saved = ::dup(1);
  std::FILE* sink = std::fopen(path.c_str(), "wb");
  ::dup2(::fileno(sink), 1);
  body();
  // Has to come before descriptor 1 is put back, or buffered output of `body` would go to the real
  // standard output and be absent from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(sink);
  return testing_support::read_file(path);
}

struct Captured {
  std::string out;
  std::string err;
};

// Logs `text` (as the argument of "%s") on `mode`, capturing both standard streams.
Captured log_on(int mode, const std::string& text) {
  base::set_log_output(mode);
  Captured c;
  // The two captures are nested: the inner one returns the standard error text, the outer one the
  // standard output text, both from a single call of the logger.
  c.out = capture_stdout(
      [&] { c.err = testing_support::capture_stderr([&] { base::log("%s", text.c_str()); }); });
  base::set_log_output(base::log_stderr);
  return c;
}

TEST(Log, line_end_and_percent_on_standard_streams) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A line end is added only when the text does not already end in one, so "hello" and "hello\n"
  // give the same output and the empty text gives a bare line end. The percent rows show that an
  // argument is not formatted a second time.
  const Case cases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},
      {"", "\n"},
      {"two\n\n", "two\n\n"},
      {"\n", "\n"},
      {"file 100%.txt", "file 100%.txt\n"},
      {"%s %d %% %n", "%s %d %% %n\n"},
  };
  for (int mode : {base::log_stdout, base::log_stderr}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ": " + testing::PrintToString(c.text));
      const Captured got = log_on(mode, c.text);
      EXPECT_EQ(mode == base::log_stdout ? got.out : got.err, c.want);
      EXPECT_EQ(mode == base::log_stdout ? got.err : got.out, "");
    }
  }
}

TEST(Log, formats_its_arguments) {
  base::set_log_output(base::log_stderr);
  const std::string err = testing_support::capture_stderr(
      [] { base::log("%s:%d:%s:WARNING: %d%% of %s", "ffget", 42, "FFGET_fgets", 50, "x"); });
  EXPECT_EQ(err, "ffget:42:FFGET_fgets:WARNING: 50% of x\n");
}

TEST(Log, long_messages_are_cut_at_10239_characters) {
  constexpr std::size_t cap = 10239;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string full(cap, 'm');
  const std::string ends_in_lf = std::string(cap - 1, 'm') + "\n";
  // The cut comes first and the line end is decided afterwards. In "cut right after a newline" the
  // text has 10242 characters; the first 10239 end in the newline, so nothing is added. In "one
  // over" the kept part ends in 'm', so the output is 10240 characters long.
  const Case cases[] = {
      {"exactly the limit", full, full + "\n"},
      {"one over", full + "x", full + "\n"},
      {"far over", full + std::string(5000, 'y'), full + "\n"},
      {"limit with its own newline", ends_in_lf, ends_in_lf},
      {"cut right after a newline", ends_in_lf + "zzz", ends_in_lf},
      {"newline cut off", full + "\n", full + "\n"},
      {"percent signs stay single when cut", std::string(cap, '%') + "%%",
       std::string(cap, '%') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = log_on(base::log_stderr, c.text).err;
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "tail: "
                               << testing::PrintToString(
                                      got.substr(got.size() > 8 ? got.size() - 8 : 0));
  }
}

// The system log, for real: a child process in its own mount namespace puts a datagram socket
// at /dev/log (on a tmpfs that only the child sees), logs one message and hands the datagram it
// received back through a pipe.
constexpr int child_skip = 77;

// Returns 0 on success, `child_skip` when the namespace cannot be set up, and 2 to 5 for the step
// that failed, which the parent reads as the exit status.
int syslog_child(int out_fd, int priority, const char* text) {
  if (::unshare(CLONE_NEWNS) != 0) return child_skip;
  // Makes mount propagation private first; with shared propagation the tmpfs below could appear
  // over the host's /dev as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return child_skip;
  if (::mount("mailvex-test", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
    return child_skip;
  }
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (sock < 0) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  closelog();  // a connection inherited from the parent would reach the host's log
  base::set_log_output(base::log_syslog);
  if (priority >= 0) base::set_syslog_priority(priority);
  base::log("%s:%d:%s", "test", 7, text);
  std::array<char, 16384> buf{};
  // The datagram is already queued when the logger returns, so there is no need to wait. If none
  // was sent, this fails at once and gives status 4 instead of hanging the test.
  const ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return 4;
  if (::write(out_fd, buf.data(), static_cast<std::size_t>(n)) != n) return 5;
  return 0;
}

struct SyslogResult {
  int status = -1;
  pid_t pid = -1;  // the child that logged
  std::string datagram;
};

SyslogResult syslog_roundtrip(int priority, const char* text) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return {};
  // Pending output is written before the fork so that the child does not start with a second copy
  // of it.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int rc = syslog_child(fds[1], priority, text);
    ::close(fds[1]);
    ::_exit(rc);
  }
  ::close(fds[1]);
  SyslogResult r;
  r.pid = pid;
  std::array<char, 4096> buf{};
  // Ends when the last write end of the pipe is closed, which is why the parent closes its own
  // before this loop. Reading comes before `waitpid` so that a child blocked on a full pipe could
  // still finish.
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    r.datagram.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child killed by a signal has no exit status and is reported as -1, which no test accepts as
  // success.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

TEST(Log, system_log_gets_the_priority_the_process_id_and_the_text_as_formatted) {
  struct Case {
    int priority;  // -1: leave the initial value
    const char* text;
    const char* want_prefix;
  };
  // The number in angle brackets is facility plus severity: LOG_MAIL is 16 and LOG_ERR is 3, hence
  // <19>. The initial <22> is 16 plus 6, mail at level info.
  const Case cases[] = {
      {-1, "Decoding filename=100%.txt", "<22>"},
      {13, "no %s, %d or %m expansion, 50%% stays", "<13>"},
      {LOG_MAIL | LOG_ERR, "plain", "<19>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const SyslogResult r = syslog_roundtrip(c.priority, c.text);
    if (r.status == child_skip) {
      GTEST_SKIP() << "needs a private mount namespace (run as root with CLONE_NEWNS allowed)";
    }
    ASSERT_EQ(r.status, 0) << "child failed";
    EXPECT_EQ(r.datagram.rfind(c.want_prefix, 0), 0u) << r.datagram;
    ASSERT_GT(r.pid, 0);
    // Only the start and the end are compared, since the time stamp between them differs from run
    // to run.
    const std::string want_tail = "[" + std::to_string(r.pid) + "]: test:7:" + c.text;
    ASSERT_GE(r.datagram.size(), want_tail.size()) << r.datagram;
    EXPECT_EQ(r.datagram.substr(r.datagram.size() - want_tail.size()), want_tail) << r.datagram;
  }
}

}  // namespace
