// Helpers shared by the tests: scratch directories, files, and runs of the real binary.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "mailvex-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Names of the entries of a directory (not recursive), sorted.
inline std::set<std::string> list_dir(const fs::path& p) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p, ec)) names.insert(e.path().filename().string());
  return names;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the mailvex binary with `args`, feeding `input` on standard input. A run that has not
// ended after `timeout_seconds` is killed and reported with status -1.
inline RunResult run_mailvex(const std::vector<std::string>& args, const std::string& input = "",
                             unsigned timeout_seconds = 300) {
  ScratchDir io;
  const auto in_path = io / "stdin";
  const auto out_path = io / "stdout";
  const auto err_path = io / "stderr";
  write_file(in_path, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(in_path.c_str(), "rb", stdin);
    std::freopen(out_path.c_str(), "wb", stdout);
    std::freopen(err_path.c_str(), "wb", stderr);
    std::vector<char*> argv;
    std::string bin = MAILVEX_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(timeout_seconds);  // survives the exec: a hung run ends with SIGALRM
    ::execv(bin.c_str(), argv.data());
    std::_Exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// Captures what a piece of code writes to standard error (log_stderr messages, say).
template <typename F>
std::string capture_stderr(F&& body) {
  std::fflush(stderr);
  ScratchDir io;
  const auto path = io / "captured";
  int saved = ::dup(2);
  std::FILE* sink = std::fopen(path.c_str(), "wb");
  ::dup2(::fileno(sink), 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(sink);
  return read_file(path);
}

using Files = std::map<std::string, std::string>;

// One run of the binary: an input file and an output directory inside one scratch directory.
class Unpacker {
 public:
  Unpacker() { fs::create_directory(out()); }
  fs::path out() const { return scratch_ / "out"; }
  fs::path in() const { return scratch_ / "in.eml"; }
  const ScratchDir& scratch() const { return scratch_; }

  RunResult unpack(const std::string& message, std::vector<std::string> args = {}) {
    write_file(in(), message);
    std::vector<std::string> all = {"-i", in().string(), "-d", out().string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_mailvex(all);
  }
  Files files() const {
    Files f;
    for (const auto& name : list_dir(out())) {
      if (!fs::is_directory(fs::symlink_status(out() / name))) f[name] = read_file(out() / name);
    }
    return f;
  }
  // Everything in the scratch directory besides the input and the output directory.
  std::set<std::string> strays() const {
    auto all = list_dir(scratch_.path());
    all.erase("in.eml");
    all.erase("out");
    return all;
  }

 private:
  ScratchDir scratch_;
};

// Appends a little-endian integer of `bytes` bytes.
inline void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Appends one TNEF attribute record: level, id, length, data and a checksum (never compared).
inline void put_record(std::string& s, std::uint32_t id, const std::string& data) {
  s.push_back('\x02');
  put_le(s, id, 4);
  put_le(s, static_cast<std::uint32_t>(data.size()), 4);
  s += data;
  put_le(s, 0, 2);
}

inline fs::path shared_dir() { return MAILVEX_SHARED_DIR; }
inline fs::path source_dir() { return MAILVEX_SOURCE_DIR; }

}  // namespace testing_support
