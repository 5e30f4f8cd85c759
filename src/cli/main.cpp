// mailvex: unpacks one MIME message, or an mbox mailbox, into an output directory.
//
// The front end turns the command line into engine settings (cli/options.cpp), creates the
// output directory and hands the input to the engine once; the engine's result is the exit
// status.
//
// "--manifest FILE" names a file (relative to the current directory, "-" for standard output)
// that gets one JSON line per file the run writes. It must be written exactly, takes the next
// argument whatever it looks like, and is created before anything is unpacked: never through a
// symbolic link, never over the input file, never blocking on a FIFO without a reader.
//
// "--list" writes no file: the run goes into a private scratch directory that is removed at its
// end, its names chosen as if the output directory's own entries were there too, and the
// manifest (standard output unless --manifest names a file) lists what a run writing into the
// output directory would have written. The output directory is only looked at, never created.
//
// Standard streams: one that is closed when the program starts is opened on /dev/null first, so
// that no file of the run takes descriptor 0, 1 or 2 (the manifest, say, would then receive the
// report lines). A report line or diagnostic that cannot be written makes the run end with 255.
//
// SIGINT, SIGTERM and SIGHUP stop the run cleanly: their handlers only record the signal, the run
// winds down as after a full device (the file being written is closed and listed as cut short, a
// temporary mailbox piece is removed), and the program then exits with 128 + the signal's
// number. It exits explicitly instead of dying of the signal again: the cleanup is done, and the
// status tells the caller which signal it was either way. A signal that comes before anything is
// unpacked, or after the run, ends it with the same status.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/interruption.h"
#include "base/log.h"
#include "cli/options.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "unpack/run.h"

namespace mailvex::cli {
namespace {

// The exit status of a --strict run that did not unpack everything in full; no other outcome
// gives it.
constexpr int strict_status = 3;

bool same_file(const char* a, const char* b) noexcept {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The manifest stream, or null (after the message) when it cannot be created.
std::FILE* open_manifest(const char* name, const char* input) noexcept {
  if (std::strcmp(name, "-") == 0) return stdout;
  int error = 0;
  std::FILE* f = nullptr;
  // Truncating the input would lose the message before it is read.
  const bool is_input = std::strcmp(input, "-") != 0 && same_file(input, name);
  if (!is_input) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging the run.
    const int fd =
        ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
      error = errno;
    } else {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      f = ::fdopen(fd, "w");
      if (f == nullptr) {
        error = errno;
        ::close(fd);
      }
    }
  }
  if (f == nullptr) {
    std::fprintf(stderr, "mailvex: Cannot create manifest '%s' (%s)\n", name,
                 is_input ? "it is the input file" : std::strerror(error));
  }
  return f;
}

// Ends the manifest; false (after the message) when any of it could not be written.
bool close_manifest(output::Manifest& manifest, std::FILE* f, const char* name) noexcept {
  int error = manifest.error();  // read before set_stream clears it
  manifest.set_stream(nullptr);
  if (std::fflush(f) != 0 && error == 0) error = errno;
  if (std::ferror(f) != 0 && error == 0) error = EIO;
  if (f != stdout && std::fclose(f) != 0 && error == 0) error = errno;
  if (error == 0) return true;
  std::fprintf(stderr, "mailvex: Cannot write manifest '%s' (%s)\n", name, std::strerror(error));
  return false;
}

// Opens each closed standard stream on /dev/null; false when one cannot be opened. Standard
// input is opened for writing only, so that it stays as unreadable as it was: "-i -" fails on it
// like on any standard input that cannot be read, instead of reading an empty message.
bool open_closed_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // the lowest free descriptor is this one: every one below it is open
    const int opened = ::open("/dev/null", O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      ::close(opened);
      errno = EBADF;
      return false;
    }
  }
  return true;
}

// The status of a run that a signal stopped, after its line on standard error; nothing more
// is done after it.
int interrupted_status() noexcept {
  base::hold_interruptions();
  const int signal = base::interruption();
  std::fprintf(stderr, "mailvex: Interrupted by %s\n", base::signal_name(signal));
  std::fflush(stderr);
  return 128 + signal;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) noexcept {
  ::remove(path);
  return 0;  // what cannot be removed stays; the rest still goes
}

// The private directory of a listing run, under $TMPDIR (else /tmp), mode 0700; removed with
// everything in it when the object goes, whatever the run's result.
class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (!top_.empty()) ::nftw(top_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Makes the directory; false with errno set when it cannot be made. Where the output
  // directory's name is longer, directories nested inside make the path just as long, so that
  // a name fits beside it exactly where it would fit beside the output directory.
  bool make(std::size_t length) noexcept {
    try {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
      while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
      pattern += "/mailvex-list.XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) return false;
      top_ = pattern;
      path_ = pattern;
      constexpr std::size_t part_chars = 200;  // well below any file system's name limit
      while (length > path_.size() + 1) {
        std::size_t n = std::min(part_chars, length - path_.size() - 1);
        if (length - path_.size() - 1 - n == 1) --n;  // no room would be left for a "/x"
        path_ += '/';
        path_.append(n, 'x');
        if (::mkdir(path_.c_str(), S_IRWXU) != 0) return false;
      }
      return true;
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return false;
    }
  }
  char* path() noexcept { return path_.data(); }

 private:
  std::string top_;
  std::string path_;
};

// Whether a run that writes could make the output directory `dir` (when it is not there yet):
// 0, or the errno its creation would fail with.
int creation_error(const char* dir) noexcept {
  if (dir[0] == '\0') return ENOENT;
  struct stat st {};
  if (::lstat(dir, &st) == 0) return 0;  // there already: taken as it is
  if (errno != ENOENT) return errno;
  std::string parent;
  try {
    const char* slash = std::strrchr(dir, '/');
    parent = slash == nullptr ? "." : slash == dir ? "/" : std::string(dir, slash);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (::stat(parent.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

}  // namespace

int run_command(int argc, char** argv) {
  // first of all, so that no signal finds the run half set up with the default action
  base::install_interruption_handlers();
  if (!open_closed_standard_streams()) {
    // a run without its descriptors in place could write its reports into an output file
    std::fprintf(stderr, "mailvex: Cannot open /dev/null for a closed standard stream (%s)\n",
                 std::strerror(errno));
    return -1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s\n%s", banner_text(), usage_text());
    return 1;
  }
  base::set_log_output(base::log_stdout);
  ScratchDir scratch;  // goes after the run's files are closed
  unpack::Run run;
  unpack::Settings& s = run.settings;
  s.set_unique_names(1);
  s.set_paranoid_names(0);
  s.set_qmail_bounce(1);
  s.set_rename_method(1);  // infix

  Options options;
  parse_options(s, &options, argc, argv);
  if (options.inputfile == nullptr) {
    std::fprintf(stderr, "Error: No input file was specified\n");
    return 1;
  }
  // A caller that asked for a directory per message joins its paths that way: a flat run would
  // send it to files that are not there.
  if (s.mailbox_dirs != 0 && s.mailbox_format == 0) {
    std::fprintf(stderr, "Error: --mailbox-dirs needs --mailbox\n");
    return 1;
  }

  // Without -d the files go into the current directory, which is not created.
  const bool dir_given = options.dir != nullptr;
  char current_dir[] = ".";
  if (!dir_given) options.dir = current_dir;

  // One trailing slash goes; "out//" keeps one.
  const std::size_t length = std::strlen(options.dir);
  if (length > 0 && options.dir[length - 1] == '/') options.dir[length - 1] = '\0';

  if (base::interruption() != 0) return interrupted_status();
  const bool listing = s.list_only != 0;
  if (dir_given) {
    // a listing only tells whether the directory could be made
    const int error = listing ? creation_error(options.dir)
                      : ::mkdir(options.dir, S_IRWXU) != 0 && errno != EEXIST ? errno
                                                                              : 0;
    if (error != 0) {
      std::fprintf(stderr, "mailvex: Cannot create directory '%s' (%s)\n", options.dir,
                   std::strerror(error));
      return -1;
    }
  }

  const char* manifest_name = options.manifest;
  if (listing && manifest_name == nullptr) manifest_name = "-";
  std::FILE* manifest = nullptr;
  if (manifest_name != nullptr) {
    manifest = open_manifest(manifest_name, options.inputfile);
    if (manifest == nullptr) return -1;
    run.manifest.set_stream(manifest);
  }

  char* dir = options.dir;
  if (listing) {
    if (!scratch.make(std::strlen(options.dir)) ||
        !run.output_dir.see_taken_in(scratch.path(), options.dir)) {
      std::fprintf(stderr, "mailvex: Cannot create a directory for the listing (%s)\n",
                   std::strerror(errno));
      if (manifest != stdout) std::fclose(manifest);
      return -1;
    }
    dir = scratch.path();
    // A reader of the listing that goes away must not end the run before it removes the scratch
    // directory: the write fails instead, and the run ends with 255 as after any lost report.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // opening a FIFO as the input waits for its writer, which a signal that came already would
  // not end
  int result = base::interruption() != 0 ? 0 : unpack::unpack_input(run, dir, options.inputfile, 0);
  if (base::interruption() != 0) base::hold_interruptions();  // the manifest is closed in peace
  if (manifest != nullptr && !close_manifest(run.manifest, manifest, manifest_name) &&
      result == 0) {
    result = -1;
  }
  if (!base::flush_log_streams()) result = -1;
  if (base::interruption() != 0) return interrupted_status();
  // Only a run that otherwise succeeded: every failure keeps its own status.
  if (result == 0 && s.strict != 0 && run.not_in_full) result = strict_status;
  return result;
}

}  // namespace mailvex::cli

int main(int argc, char** argv) { return mailvex::cli::run_command(argc, argv); }
