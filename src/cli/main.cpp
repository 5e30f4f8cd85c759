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
// Standard streams: one that is closed when the program starts is opened on /dev/null first, so
// that no file of the run takes descriptor 0, 1 or 2 (the manifest, say, would then receive the
// report lines). A report line or diagnostic that cannot be written makes the run end with 255.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int run_command(int argc, char** argv) {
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

  // Without -d the files go into the current directory, which is not created.
  const bool dir_given = options.dir != nullptr;
  char current_dir[] = ".";
  if (!dir_given) options.dir = current_dir;

  // One trailing slash goes; "out//" keeps one.
  const std::size_t length = std::strlen(options.dir);
  if (length > 0 && options.dir[length - 1] == '/') options.dir[length - 1] = '\0';

  if (dir_given && ::mkdir(options.dir, S_IRWXU) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "mailvex: Cannot create directory '%s' (%s)\n", options.dir,
                 std::strerror(errno));
    return -1;
  }

  std::FILE* manifest = nullptr;
  if (options.manifest != nullptr) {
    manifest = open_manifest(options.manifest, options.inputfile);
    if (manifest == nullptr) return -1;
    run.manifest.set_stream(manifest);
  }

  int result = unpack::unpack_input(run, options.dir, options.inputfile, 0);
  if (manifest != nullptr && !close_manifest(run.manifest, manifest, options.manifest) &&
      result == 0) {
    result = -1;
  }
  if (!base::flush_log_streams()) result = -1;
  // Only a run that otherwise succeeded: every failure keeps its own status.
  if (result == 0 && s.strict != 0 && run.not_in_full) result = strict_status;
  return result;
}

}  // namespace mailvex::cli

int main(int argc, char** argv) { return mailvex::cli::run_command(argc, argv); }
