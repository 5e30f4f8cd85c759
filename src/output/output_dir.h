// The run's output directory service: free output names, creation of output files that never
// follows a symbolic link, and the record of the first bytes of the file created last (which
// the message probe reads), and the failures of the files it made. Also the one join of a
// directory and a name.
#pragma once
#include <climits>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output/output_file.h"

struct stat;

namespace mailvex::output {

class Manifest;

struct NamingOptions {
  int debug = 0;
  int quiet = 0;
  int unique_names = 0;
  int rename_method = 1;
  int qmail_bounce = 0;
  // Caps on what the run writes and leaves: the number of files and their bytes in all
  // (LLONG_MAX: none).
  long long max_files = LLONG_MAX;
  long long max_bytes = LLONG_MAX;
};

// Where the counter of a free name goes.
constexpr int rename_infix = 1;
constexpr int rename_prefix = 2;
constexpr int rename_postfix = 3;
constexpr bool is_rename_method(int method) noexcept {
  return method >= rename_infix && method <= rename_postfix;
}

// "dir/name" into `out`, cut to its size and always terminated (as snprintf would cut it);
// false when it had to be cut.
bool join_path(const char* dir, const char* name, std::span<char> out) noexcept;
// "dir/name" of any length; false when there is no memory for it.
bool join_path(const char* dir, const char* name, std::string& out) noexcept;

namespace detail {

// Where the last search for a name ended (see output_dir.cpp).
struct NameMemo {
  std::size_t limit = 0;
  long next = 1;
  std::set<long> freed;
};
struct HandedOut {
  std::string key;
  std::size_t limit = 0;
  long counter = 0;
};
struct CounterMemo {
  // directory, name and method -> one record per name length limit (nearly always just one)
  std::unordered_map<std::string, std::vector<NameMemo>> by_key;
  std::unordered_map<std::string, HandedOut> shortened;  // path -> what it is a candidate of
  static constexpr std::size_t max_entries = 65536;
};

}  // namespace detail

// One per run. A name counts as taken when its directory entry exists in any form, a dangling
// symbolic link included. An OutputFile it made must be closed before it goes.
class OutputDir {
 public:
  // `manifest` (when given) gets the limit record of a cap reached and learns of a file it cut.
  explicit OutputDir(const NamingOptions& options, Manifest* manifest = nullptr) noexcept
      : options_(options), caps_(manifest) {}
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;

  const NamingOptions& options() const noexcept { return options_; }

  // Changes the bare name in `name` (a buffer of at least 128 bytes) so that nothing of that
  // name exists in `dir`, by `method` (1 infix, 2 prefix, 3 postfix; anything else as infix).
  // Looks only; a name that does not fit is left as it is, with a WARNING.
  int make_unique(const char* dir, char* name, int method) noexcept;
  // For a name the caller has just made free with create_unique and holds the file of: the
  // trace lines make_unique gives for a name that is free.
  void confirm_unique(const char* name) const noexcept;
  // make_unique and the creation of "dir/name" (exclusive) in one step: each candidate is
  // created where make_unique would find it free, so the final name is the one make_unique
  // gives. When no free name fits, the name as it is gets created (which fails when it exists).
  // A path of more than 1022 characters, which not every body writer could name, is not created
  // (ENAMETOOLONG).
  // A file not `counted` (one the run removes itself) does not count against the caps.
  OutputFile create_unique(const char* dir, char* name, int method, bool counted = true) noexcept;

  // With unique names on, makes the bare name in `name` (a buffer of `size` bytes) free in `dir`
  // by the rename method of the options and creates the file in the same step (a name that does
  // not fit is left as it is, with a WARNING); otherwise creates "dir/name" as create() does.
  // `path` receives "dir/<final name>". A path longer than `path` holds is never created: it is
  // left cut there, `*fits` (when given) is false and the file has the error ENAMETOOLONG.
  OutputFile create_free(const char* dir, char* name, std::size_t size, std::span<char> path,
                         bool* fits = nullptr, bool counted = true) noexcept;

  // A run that lists instead of writing: its files go to `scratch`, a private directory, while a
  // name also counts as taken where the directory `shown` (which is only looked at) holds it, so
  // that the names handed out are the ones a run writing into `shown` would pick.
  bool see_taken_in(const char* scratch, const char* shown) noexcept;
  // Whether anything of the name at `path` ("dir/name") exists, a dangling link included; in a
  // listing run, in the directory shown too.
  bool taken(const char* path) const noexcept;

  // Tells the free-name search that the run removed the file at `path` ("dir/name") or renamed
  // it away, so that the name can be handed out again exactly as a search from counter 1 would.
  void released(const char* path) noexcept;

  // Creates `path` for writing without ever following a symbolic link. With unique names on,
  // an existing entry of that name makes the call fail; with them off, an existing file is
  // truncated and a link or other entry in the way is replaced by a new regular file. A file
  // that is not open on failure, with its error.
  OutputFile create(const char* path, bool counted = true) noexcept;

  // Makes the directory `path` as the output directory is made (owner only), never through a
  // symbolic link: an existing directory is taken as it is, a link or any other entry of that
  // name is in the way (ELOOP, ENOTDIR). 0, `*made` telling whether it is new, or the errno of
  // the failure, which counts among the failures like a create that failed.
  int create_dir(const char* path, bool* made) noexcept;

  // Everything written to the file at `path`, when that is the output file created last, it has
  // been closed and neither removed nor renamed since, and it holds at most
  // WrittenHead::capacity bytes; otherwise null.
  const std::string* written_head(const char* path) const noexcept { return head_.find(path); }
  // The first bytes written to the file at `path` (at least WrittenHead::start_capacity of them,
  // or all), when that is the output file created last and it has been closed; otherwise null.
  const std::string* written_start(const char* path) const noexcept {
    return head_.find_start(path);
  }

  // A file the caller does not create, `error` telling why (its path would not fit, say): it
  // counts among the failures like a create that failed.
  void refused(int error) noexcept { failures_.note(error); }

  // Every failed create, write, flush or close of a file made here. Once they say stop (a full
  // device, the file-size limit), nothing is created any more: each create fails with that error.
  const WriteFailures& failures() const noexcept { return failures_; }
  // Also once a cap on the files or bytes written is reached.
  bool stopped() const noexcept { return failures_.stopped() || caps_.reached() != nullptr; }
  // Whether a new file that counts against the caps may be made now: not once the run has
  // stopped writing, nor when a cap leaves no room for it (which reaches that cap). The
  // callers ask right before they make such a file.
  bool may_create() noexcept;
  // The cap reached ("max-files", "max-bytes"), or null.
  const char* cap_reached() const noexcept { return caps_.reached(); }

 private:
  class Probe;
  int find_free_name(const char* dir, char* name, std::size_t size, int method,
                     Probe& probe) noexcept;
  OutputFile create_exclusive(const char* path) noexcept;
  int reopen_regular(const char* path, OutputFile& out) noexcept;
  OutputFile create_replacing(const char* path) noexcept;
  OutputFile opened(int fd, const char* path) noexcept;
  // `file`, its failure noted.
  OutputFile noted(OutputFile file) noexcept;
  WriteCaps& set_caps() noexcept;
  bool exists(const std::string& path) const noexcept;
  // In a listing run, whether the directory shown holds the name of `path`, a path of the scratch
  // directory. Outside a listing, one test.
  bool shown_taken(std::string_view path) const noexcept {
    return !scratch_.empty() && shown_entry_taken(path);
  }
  bool shown_entry_taken(std::string_view path) const noexcept;
  // The same, with what lstat tells of the entry there.
  bool shown_entry(std::string_view path, struct stat& st) const noexcept;

  const NamingOptions& options_;
  WriteCaps caps_;
  bool caps_set_ = false;
  // Whether the file being made counts against the caps: set by each public create call.
  bool counting_ = true;
  std::string scratch_;  // empty unless the run lists
  std::string shown_;
  detail::CounterMemo memo_;
  WrittenHead head_;
  WriteFailures failures_;
};

}  // namespace mailvex::output
