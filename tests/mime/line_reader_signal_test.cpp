// A signal that does not stop the run, arriving while the reader waits on a pipe: the read it
// interrupts (EINTR, the handler being installed without SA_RESTART, as the program installs
// its own) is tried again, so the lines come back exactly as from a file with the same bytes,
// with no read error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mime/line_reader.h"

using namespace mailvex;

namespace {

void ignore_signal(int) {}

// Whether process `pid` waits in a read() of descriptor `fd` now.
bool blocked_in_read(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long call = -1;
  std::string first_arg;
  if (!(in >> call >> first_arg)) return false;
  return call == SYS_read && std::stol(first_arg, nullptr, 16) == fd;
}

// Whether `signal` waits to be delivered to process `pid`.
bool signal_pending(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
    }
  }
  return false;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::vector<std::string> all_lines(std::FILE* stream, int* read_error) {
  mime::LineEnds ends;
  mime::LineReader reader(stream, ends);
  std::vector<std::string> lines;
  std::string line(2048, '\0');
  std::size_t n = 0;
  while (reader.read_line(line.data(), static_cast<int>(line.size()), &n) != nullptr)
    lines.emplace_back(line.data(), n);
  *read_error = reader.read_error();
  return lines;
}

// The lines of `before` + `after` read from a pipe whose writer sends SIGUSR1 to the reader
// once the reader waits for `after`.
std::vector<std::string> lines_through_interrupted_pipe(const std::string& before,
                                                        const std::string& after, int* read_error) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  const pid_t reader_pid = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    if (::write(p[1], before.data(), before.size()) != static_cast<ssize_t>(before.size()))
      ::_exit(2);
    // A bounded wait for the reader to have taken all of `before` and to block on the rest
    // (never seen: the case fails below). The pipe must be empty too: a reader just woken by
    // the write may still look blocked, and its read would then return the bytes, not EINTR.
    int tries = 0;
    const auto waiting = [&] {
      int unread = -1;
      return ::ioctl(p[1], FIONREAD, &unread) == 0 && unread == 0 &&
             blocked_in_read(reader_pid, p[0]);
    };
    while (!waiting() && ++tries < 60000) ::usleep(1000);
    if (tries == 60000) ::_exit(3);
    ::kill(reader_pid, SIGUSR1);
    // the rest goes only once the signal has reached the reader: a reader that finds data when
    // it wakes takes the data, and its read is not interrupted
    tries = 0;
    while (signal_pending(reader_pid, SIGUSR1) && ++tries < 60000) ::usleep(1000);
    if (::write(p[1], after.data(), after.size()) != static_cast<ssize_t>(after.size())) ::_exit(2);
    ::_exit(0);
  }
  ::close(p[1]);
  File stream{::fdopen(p[0], "rb")};
  std::setvbuf(stream.get(), nullptr, _IONBF, 0);  // as the program reads its inputs
  auto lines = all_lines(stream.get(), read_error);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  return lines;
}

TEST(LineReaderSignal, a_read_interrupted_by_a_signal_is_read_again) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read comes back with EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);

  struct Case {
    const char* what;
    std::string before;  // written first; the signal comes while the reader waits for more
    std::string after;
  };
  const Case cases[] = {
      {"within a block", "first line\nsecond li", "ne\nthird line\n"},
      // the character after a CR that ends the block is read on its own
      {"after a CR that ends a block", std::string(mime::block_size - 1, 'x') + "\r",
       "\nnext line\r\nlast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_error = -1;
    const auto got = lines_through_interrupted_pipe(c.before, c.after, &pipe_error);
    File file{std::tmpfile()};
    const std::string all = c.before + c.after;
    std::fwrite(all.data(), 1, all.size(), file.get());
    std::rewind(file.get());
    int file_error = -1;
    const auto want = all_lines(file.get(), &file_error);
    EXPECT_EQ(got, want);
    EXPECT_EQ(pipe_error, 0);
    EXPECT_EQ(file_error, 0);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
