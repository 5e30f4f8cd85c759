// Output naming and creation: free output names by a counter, creation of output files that
// never follows a symbolic link, and the record of the first bytes of the file created last.
//
// Names:
// - A name counts as taken when its directory entry exists in any form (lstat): a dangling
//   symbolic link is taken too.
// - A counter name that does not fit (the name buffer, or the whole "dir/name" path of at most
//   1022 characters) keeps its counter and its extension: characters come off the end of the stem
//   (the part before the last "."), then, when the stem is used up, off the end of the extension.
//   A multi-byte UTF-8 character is never split by that cut.
// - A rename method outside 1-3 is taken as infix, so the search always ends.
// - The search remembers where it ended for each name, so that it does not walk every earlier
//   counter again (see the memo below).
// - A search that creates the file tries each candidate with an exclusive create instead of a
//   look: the create that succeeds ends the search, "exists" goes on to the next candidate, and
//   any other failure is looked at, so that the names handed out stay those of a search that
//   only looks. A free name costs one system call.
#include "output/output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/trace.h"

namespace mailvex::output {

constexpr const char* module_name = "mime";

namespace {

using detail::CounterMemo;
using detail::HandedOut;
using detail::NameMemo;

constexpr std::size_t path_chars = 1022;       // longest "dir/name" a candidate may form
constexpr std::size_t unique_name_size = 128;  // name buffer of make_unique
// The longest path create_unique creates: one that every body writer can name.
constexpr std::size_t unique_path_chars = 1022;

// A new file where nothing may exist: an exclusive create never follows a symbolic link, not
// even a dangling one, and never opens a FIFO.
constexpr int exclusive_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool entry_exists(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joined(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  path.push_back('/');
  path.append(name);
  return path;
}

// Length to keep of `s` when at most `keep` bytes may stay, moved back so that no UTF-8
// sequence is split.
std::size_t utf8_cut(std::string_view s, std::size_t keep) noexcept {
  if (keep >= s.size()) return s.size();
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}

// Candidate name for counter n by `method`, at most `limit` bytes; empty when even the counter
// and its "_" do not fit. The name splits at its last "." into stem and extension (the "." stays
// with the extension); infix puts the counter between them, prefix before the whole name,
// postfix (and infix on a name without ".") after it.
std::string make_candidate(std::string_view name, int method, long n, std::size_t limit) {
  const std::string counter = std::to_string(n);
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot);

  const std::size_t fixed = counter.size() + 1;
  if (fixed > limit) return {};
  const std::size_t room = limit - fixed;
  std::size_t stem_len = stem.size();
  std::size_t ext_len = ext.size();
  if (stem_len + ext_len > room) {
    if (ext_len <= room) {
      stem_len = utf8_cut(stem, room - ext_len);
    } else {
      stem_len = 0;
      ext_len = utf8_cut(ext, room);
    }
  }
  const std::string_view kept_stem = stem.substr(0, stem_len);
  const std::string_view kept_ext = ext.substr(0, ext_len);
  std::string out;
  out.reserve(limit);
  if (method == rename_prefix) {
    out.append(counter).append("_").append(kept_stem).append(kept_ext);
  } else if (method == rename_infix && dot != std::string_view::npos) {
    out.append(kept_stem).append("_").append(counter).append(kept_ext);
  } else {
    out.append(kept_stem).append(kept_ext).append("_").append(counter);
  }
  return out;
}

// The memo: where the last search for a name ended, so that many parts of the same name cost a
// few lookups each instead of a walk over every earlier counter, while the names handed out stay
// exactly the ones a walk from counter 1 would give:
// - `next`: the counters below it were taken when last looked at. It is trusted only while the
//   name it handed out last still exists; otherwise the search starts again from 1.
// - `freed`: counters below `next` whose files the run itself has removed or renamed since
//   (reported through released); they are looked at first, lowest first, and leave the set when
//   they are found taken again.
// A released name is traced back to the name and counter it is a candidate of by its form; the
// few candidates that do not show their form (shortened to fit) are recorded when handed out.
// Names the run does not remove are taken to stay as they were. Memory stays bounded: past
// `max_entries` records everything is forgotten and searches start again from 1.

void forget_all(CounterMemo& memo) noexcept {
  memo.by_key.clear();
  memo.shortened.clear();
}

std::string memo_key(std::string_view dir, std::string_view name, int method) {
  std::string key;
  key.reserve(dir.size() + name.size() + 4);
  key.append(dir).push_back('\0');
  key.append(name).push_back('\0');
  key.append(std::to_string(method));
  return key;
}

NameMemo* find_memo(CounterMemo& memo, const std::string& key, std::size_t limit) {
  const auto it = memo.by_key.find(key);
  if (it == memo.by_key.end()) return nullptr;
  for (NameMemo& m : it->second) {
    if (m.limit == limit) return &m;
  }
  return nullptr;
}

// A counter as make_candidate writes it: digits, no leading zero, above 0.
bool parse_counter(std::string_view digits, long& n) noexcept {
  if (digits.empty() || digits.size() > 18 || digits[0] == '0') return false;
  n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return true;
}

// The name and counter that `candidate` would be by `method`, had it not been shortened.
bool parse_candidate(std::string_view candidate, int method, std::string& name, long& n) {
  if (method == rename_prefix) {
    const auto us = candidate.find('_');
    if (us == std::string_view::npos || !parse_counter(candidate.substr(0, us), n)) return false;
    name.assign(candidate.substr(us + 1));
    return true;
  }
  const auto dot = candidate.rfind('.');
  if (method == rename_infix && dot != std::string_view::npos) {
    const std::string_view stem = candidate.substr(0, dot);
    const auto us = stem.rfind('_');
    if (us == std::string_view::npos || !parse_counter(stem.substr(us + 1), n)) return false;
    name.assign(stem.substr(0, us)).append(candidate.substr(dot));
    return true;
  }
  const auto us = candidate.rfind('_');
  if (us == std::string_view::npos || !parse_counter(candidate.substr(us + 1), n)) return false;
  name.assign(candidate.substr(0, us));
  return true;
}

// Records that counter n, the candidate at `path`, was handed out for `key`. When memory runs
// out, everything is forgotten instead: searches then start again from 1.
void remember(CounterMemo& memo, const std::string& key, std::size_t limit, long n,
              std::string_view wanted, int method, std::string_view candidate,
              std::string path) noexcept {
  try {
    if (memo.by_key.size() >= CounterMemo::max_entries ||
        memo.shortened.size() >= CounterMemo::max_entries) {
      forget_all(memo);
    }
    NameMemo* m = find_memo(memo, key, limit);
    if (m == nullptr) {
      auto& list = memo.by_key[key];
      list.push_back(NameMemo{limit, 1, {}});
      m = &list.back();
    }
    if (n >= m->next) m->next = n + 1;
    std::string traced;
    long traced_n = 0;
    if (!parse_candidate(candidate, method, traced, traced_n) || traced != wanted ||
        traced_n != n) {
      memo.shortened[std::move(path)] = HandedOut{key, limit, n};
    }
  } catch (const std::bad_alloc&) {
    forget_all(memo);
  }
}

void close_keeping_errno(int fd) noexcept {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

bool join_path(const char* dir, const char* name, std::span<char> out) noexcept {
  if (dir == nullptr) dir = "(null)";  // as the "%s" of a formatted join would show them
  if (name == nullptr) name = "(null)";
  if (out.empty()) return false;
  const std::size_t dir_len = std::strlen(dir);
  const std::size_t name_len = std::strlen(name);
  const std::size_t room = out.size() - 1;
  char* const p = out.data();
  std::size_t at = std::min(dir_len, room);
  std::memcpy(p, dir, at);
  if (at < room) p[at++] = '/';
  const std::size_t from_name = std::min(name_len, room - at);
  std::memcpy(p + at, name, from_name);
  at += from_name;
  p[at] = '\0';
  return dir_len + 1 + name_len <= room;
}

bool join_path(const char* dir, const char* name, std::string& out) noexcept {
  try {
    out = joined(dir != nullptr ? dir : "(null)", name != nullptr ? name : "(null)");
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// How a search tries a candidate path. Without a creator it only looks. With one, it creates the
// candidate (exclusive): a candidate created, or one that nothing of that name is in the way of
// but that could not be created (or whose path is longer than `path_limit`, so it is not even
// tried), is free, and `file` holds the file or its failure.
class OutputDir::Probe {
 public:
  Probe(const OutputDir& owner, OutputDir* creator, std::size_t path_limit) noexcept
      : owner_(owner), creator_(creator), path_limit_(path_limit) {}

  bool taken(const std::string& path) noexcept {
    if (creator_ == nullptr) return owner_.exists(path);
    if (path.size() > path_limit_) return !refuse_if_free(path);
    fits = true;
    if (owner_.shown_taken(path)) return true;
    const int fd = ::open(path.c_str(), exclusive_flags, 0666);
    if (fd >= 0) {
      take(fd, path);
      return false;
    }
    const int error = errno;
    if (error == EEXIST || owner_.exists(path)) return true;
    file = OutputFile::failed(error);
    return false;
  }

  // A name longer than the search looks at: whether it is taken is told by `looked`, its cut
  // form, while a free name stays whole and the file is created at `whole` (where an entry in
  // the way makes the create fail).
  bool taken(const std::string& looked, const std::string& whole) noexcept {
    if (owner_.exists(looked)) return true;
    if (creator_ == nullptr) return false;
    if (whole.size() > path_limit_) return !refuse_if_free(whole);
    fits = true;
    const int fd = ::open(whole.c_str(), exclusive_flags, 0666);
    if (fd >= 0) {
      take(fd, whole);
    } else {
      file = OutputFile::failed(errno);
    }
    return false;
  }

  OutputFile file;
  bool fits = true;

 private:
  void take(int fd, const std::string& path) noexcept { file = creator_->opened(fd, path.c_str()); }
  // A path that is not created because it is too long; true when nothing is in its way.
  bool refuse_if_free(const std::string& path) noexcept {
    if (owner_.exists(path)) return false;
    file = OutputFile::failed(ENAMETOOLONG);
    fits = false;
    return true;
  }

  const OutputDir& owner_;
  OutputDir* creator_;
  std::size_t path_limit_;
};

// Makes `name` (a buffer of `size` bytes) free in `dir` by `method`. Returns 0 when the name is
// free afterwards, -1 when no free name fits.
int OutputDir::find_free_name(const char* dir, char* name, std::size_t size, int method,
                              Probe& probe) noexcept {
  if (dir == nullptr || name == nullptr || size < 2) return -1;
  if (!is_rename_method(method)) method = rename_infix;
  try {
    const std::string wanted(name, ::strnlen(name, size - 1));
    const std::string_view d(dir);
    // a name the search would cut is looked at in its cut form, but kept whole when free
    if (name[wanted.size()] == '\0' ? !probe.taken(joined(d, wanted))
                                    : !probe.taken(joined(d, wanted), joined(d, name))) {
      return 0;
    }

    const std::size_t dir_room = path_chars > d.size() + 1 ? path_chars - d.size() - 1 : 0;
    const std::size_t limit = std::min(size - 1, dir_room);
    const std::string key = memo_key(d, wanted, method);
    const auto hand_out = [&](long n, const std::string& candidate, std::string path) {
      std::memcpy(name, candidate.c_str(), candidate.size() + 1);
      remember(memo_, key, limit, n, wanted, method, candidate, std::move(path));
      return 0;
    };
    long n = 1;
    if (NameMemo* m = find_memo(memo_, key, limit)) {
      // a freed counter leaves the set once it is taken again, not when it is handed out: the
      // caller may not use the name after all
      while (!m->freed.empty()) {
        const long c = *m->freed.begin();
        const std::string candidate = make_candidate(wanted, method, c, limit);
        std::string path = joined(d, candidate);
        if (!candidate.empty() && !probe.taken(path))
          return hand_out(c, candidate, std::move(path));
        m->freed.erase(m->freed.begin());
      }
      const std::string last = make_candidate(wanted, method, m->next - 1, limit);
      if (!last.empty() && exists(joined(d, last))) {
        n = m->next;
      } else {
        m->next = 1;  // the walk starts again from 1
      }
    }
    for (;; ++n) {
      const std::string candidate = make_candidate(wanted, method, n, limit);
      if (candidate.empty()) return -1;
      std::string path = joined(d, candidate);
      if (!probe.taken(path)) return hand_out(n, candidate, std::move(path));
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int OutputDir::make_unique(const char* dir, char* name, int method) noexcept {
  const bool debug = options_.debug > 0;
  if (name == nullptr) return 0;
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Start (%s)", name);
  Probe look(*this, nullptr, 0);
  if (find_free_name(dir, name, unique_name_size, method, look) != 0) {
    base::log("%s:%d:MIME_test_uniquename:WARNING: no free name for '%s' fits in the output path",
              module_name, __LINE__, name);
  }
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Done (%s)", name);
  return 0;
}

void OutputDir::confirm_unique(const char* name) const noexcept {
  const bool debug = options_.debug > 0;
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Start (%s)", name);
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Done (%s)", name);
}

OutputFile OutputDir::opened(int fd, const char* path) noexcept {
  const unsigned long stream = head_.start(path);
  WriteCaps* caps = nullptr;
  if (counting_ && set_caps().on()) {
    caps = &caps_;
    caps_.opened(stream, path);
  }
  return OutputFile(fd, &head_, stream, &failures_, caps);
}

WriteCaps& OutputDir::set_caps() noexcept {
  // the options are read while the command line is, after the run was made
  if (!caps_set_) {
    caps_.set(options_.max_files, options_.max_bytes);
    caps_set_ = true;
  }
  return caps_;
}

bool OutputDir::may_create() noexcept {
  if (failures_.stopped()) return false;
  return !set_caps().on() || caps_.admit();
}

OutputFile OutputDir::noted(OutputFile file) noexcept {
  if (!file) failures_.note(file.error());
  return file;
}

OutputFile OutputDir::create_unique(const char* dir, char* name, int method,
                                    bool counted) noexcept {
  const bool debug = options_.debug > 0;
  counting_ = counted;
  if (name == nullptr) return noted(OutputFile::failed(EINVAL));
  if (stopped()) return OutputFile::failed(failures_.stop_error());
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Start (%s)", name);
  Probe probe(*this, this, unique_path_chars);
  OutputFile file;
  if (find_free_name(dir, name, unique_name_size, method, probe) == 0) {
    file = std::move(probe.file);
  } else {
    base::log("%s:%d:MIME_test_uniquename:WARNING: no free name for '%s' fits in the output path",
              module_name, __LINE__, name);
    std::array<char, unique_path_chars + 1> path{};
    if (!join_path(dir, name, path)) {
      file = OutputFile::failed(ENAMETOOLONG);
    } else if (shown_taken(path.data())) {
      file = OutputFile::failed(EEXIST);
    } else {
      file = create_exclusive(path.data());
    }
  }
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Done (%s)", name);
  return noted(std::move(file));
}

OutputFile OutputDir::create_free(const char* dir, char* name, std::size_t size,
                                  std::span<char> path, bool* fits, bool counted) noexcept {
  counting_ = counted;
  const auto result = [this, fits](bool fit, OutputFile file) {
    if (fits != nullptr) *fits = fit;
    return noted(std::move(file));
  };
  if (stopped()) {
    join_path(dir, name, path);
    return result(true, OutputFile::failed(failures_.stop_error()));
  }
  if (options_.unique_names != 0 && name != nullptr && size >= 2) {
    Probe probe(*this, this, path.empty() ? 0 : path.size() - 1);
    if (find_free_name(dir, name, size, options_.rename_method, probe) == 0) {
      join_path(dir, name, path);
      return result(probe.fits, std::move(probe.file));
    }
    base::log("%s:%d:MIME_make_name_free:WARNING: no free name for '%s' fits in the output path",
              module_name, __LINE__, name);
  }
  if (!join_path(dir, name, path)) return result(false, OutputFile::failed(ENAMETOOLONG));
  return result(true, create(path.data(), counted));
}

void OutputDir::released(const char* path) noexcept {
  if (path == nullptr) return;
  try {
    head_.forget(path);
    const std::string_view p(path);
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string_view dir = p.substr(0, slash);
    const std::string_view released = p.substr(slash + 1);
    const auto free_counter = [](NameMemo& m, long n) {
      if (n < m.next) m.freed.insert(n);
    };
    if (const auto it = memo_.shortened.find(path); it != memo_.shortened.end()) {
      if (NameMemo* m = find_memo(memo_, it->second.key, it->second.limit)) {
        free_counter(*m, it->second.counter);
      }
      memo_.shortened.erase(it);
    }
    // the name may be a candidate of any name by any method
    std::string wanted;
    long n = 0;
    for (const int method : {rename_infix, rename_prefix, rename_postfix}) {
      if (!parse_candidate(released, method, wanted, n)) continue;
      const auto it = memo_.by_key.find(memo_key(dir, wanted, method));
      if (it == memo_.by_key.end()) continue;
      for (NameMemo& m : it->second) {
        if (make_candidate(wanted, method, n, m.limit) == released) free_counter(m, n);
      }
    }
  } catch (const std::bad_alloc&) {
    forget_all(memo_);  // nothing can be trusted any more: every search starts again from 1
  }
}

OutputFile OutputDir::create_exclusive(const char* path) noexcept {
  const int fd = ::open(path, exclusive_flags, 0666);
  if (fd < 0) return OutputFile::failed(errno);
  return opened(fd, path);
}

// Opens an existing regular file for rewriting; 1 when the entry turned out not to be a regular
// file with a single link (the caller replaces it), -1 on failure (errno set), 0 with `out` set.
int OutputDir::reopen_regular(const char* path, OutputFile& out) noexcept {
  // O_NONBLOCK: should the entry have become a FIFO meanwhile, the open must not wait for it
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return (errno == ELOOP || errno == ENXIO || errno == ENOENT) ? 1 : -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return 1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  out = opened(fd, path);
  return 0;
}

// Replaces whatever is at `path` (never a directory) by a new regular file. A path where nothing
// is in the way is created at the first try.
OutputFile OutputDir::create_replacing(const char* path) noexcept {
  const int fd = ::open(path, exclusive_flags, 0666);
  if (fd >= 0) return opened(fd, path);
  constexpr int attempts = 4;  // entries that keep reappearing are a race we do not win
  for (int i = 0; i < attempts; ++i) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      if (errno != ENOENT) return OutputFile::failed(errno);
      OutputFile f = create_exclusive(path);
      if (f || f.error() != EEXIST) return f;
      continue;
    }
    if (S_ISDIR(st.st_mode)) return OutputFile::failed(EISDIR);
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      OutputFile f;
      const int r = reopen_regular(path, f);
      if (r == 0) return f;
      if (r < 0) return OutputFile::failed(errno);
    }
    // a symbolic link, FIFO, socket, device, or a file linked from elsewhere: replace it
    if (::unlink(path) != 0 && errno != ENOENT) return OutputFile::failed(errno);
    OutputFile f = create_exclusive(path);
    if (f || f.error() != EEXIST) return f;
  }
  return OutputFile::failed(EEXIST);
}

int OutputDir::create_dir(const char* path, bool* made) noexcept {
  *made = false;
  if (stopped()) return failures_.stop_error();
  if (path == nullptr || *path == '\0') {
    failures_.note(ENOENT);
    return ENOENT;
  }
  // mkdir never follows a link of that name, not even a dangling one: it finds the name taken
  if (::mkdir(path, S_IRWXU) == 0) {
    *made = true;
    return 0;
  }
  int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      return 0;
    } else {
      error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
  }
  failures_.note(error);
  return error;
}

OutputFile OutputDir::create(const char* path, bool counted) noexcept {
  counting_ = counted;
  if (stopped()) return OutputFile::failed(failures_.stop_error());
  if (path == nullptr || *path == '\0') return noted(OutputFile::failed(ENOENT));
  if (options_.unique_names != 0) {
    // an existing file is never written over, in the directory shown by a listing neither
    if (shown_taken(path)) return noted(OutputFile::failed(EEXIST));
    return noted(create_exclusive(path));
  }
  // a directory in the way fails the file, in the directory shown by a listing too
  if (!scratch_.empty()) {
    struct stat st {};
    if (shown_entry(path, st) && S_ISDIR(st.st_mode)) return noted(OutputFile::failed(EISDIR));
  }
  return noted(create_replacing(path));
}

bool OutputDir::see_taken_in(const char* scratch, const char* shown) noexcept {
  try {
    scratch_ = scratch != nullptr ? scratch : "";
    shown_ = shown != nullptr ? shown : "";
    return true;
  } catch (const std::bad_alloc&) {
    scratch_.clear();
    shown_.clear();
    return false;
  }
}

bool OutputDir::shown_entry(std::string_view p, struct stat& st) const noexcept {
  if (scratch_.empty()) return false;
  if (p.size() <= scratch_.size() || p.compare(0, scratch_.size(), scratch_) != 0 ||
      p[scratch_.size()] != '/') {
    return false;
  }
  try {
    return ::lstat(joined(shown_, p.substr(scratch_.size() + 1)).c_str(), &st) == 0;
  } catch (const std::bad_alloc&) {
    st = {};
    return true;  // when in doubt, a name is taken: a listing never names an existing file
  }
}

bool OutputDir::shown_entry_taken(std::string_view path) const noexcept {
  struct stat st {};
  return shown_entry(path, st);
}

bool OutputDir::exists(const std::string& path) const noexcept {
  return entry_exists(path) || shown_taken(path);
}

bool OutputDir::taken(const char* path) const noexcept {
  if (path == nullptr) return false;
  try {
    return exists(path);
  } catch (const std::bad_alloc&) {
    return true;
  }
}

}  // namespace mailvex::output
