// Output naming and file probes: free output names by a counter, creation of output files that
// never follows a symbolic link, and the test whether a file looks like a mail message.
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
//   counter again (see CounterMemo).
#include "output/output_dir.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"

namespace mailvex::output {

constexpr const char* module_name = "mime";

namespace {

constexpr std::size_t path_chars = 1022;       // longest "dir/name" a candidate may form
constexpr std::size_t unique_name_size = 128;  // name buffer of make_unique_name
constexpr int rename_infix = 1;
constexpr int rename_prefix = 2;
constexpr int rename_postfix = 3;

bool entry_exists(const std::string& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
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

// Where the last search for a name ended, so that many parts of the same name cost a few lookups
// each instead of a walk over every earlier counter, while the names handed out stay exactly the
// ones a walk from counter 1 would give:
// - `next`: the counters below it were taken when last looked at. It is trusted only while the
//   name it handed out last still exists; otherwise the search starts again from 1.
// - `freed`: counters below `next` whose files the run itself has removed or renamed since
//   (reported through name_released); they are looked at first, lowest first, and leave
//   the set when they are found taken again.
// A released name is traced back to the name and counter it is a candidate of by its form; the
// few candidates that do not show their form (shortened to fit) are recorded when handed out.
// Names the run does not remove are taken to stay as they were. Memory stays bounded: past
// `max_entries` records everything is forgotten and searches start again from 1.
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
CounterMemo counter_memo;

void forget_all() noexcept {
  counter_memo.by_key.clear();
  counter_memo.shortened.clear();
}

std::string memo_key(std::string_view dir, std::string_view name, int method) {
  std::string key;
  key.reserve(dir.size() + name.size() + 4);
  key.append(dir).push_back('\0');
  key.append(name).push_back('\0');
  key.append(std::to_string(method));
  return key;
}

NameMemo* find_memo(const std::string& key, std::size_t limit) {
  const auto it = counter_memo.by_key.find(key);
  if (it == counter_memo.by_key.end()) return nullptr;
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
void remember(const std::string& key, std::size_t limit, long n, std::string_view wanted,
              int method, std::string_view candidate, std::string path) noexcept {
  try {
    if (counter_memo.by_key.size() >= CounterMemo::max_entries ||
        counter_memo.shortened.size() >= CounterMemo::max_entries) {
      forget_all();
    }
    NameMemo* m = find_memo(key, limit);
    if (m == nullptr) {
      auto& list = counter_memo.by_key[key];
      list.push_back(NameMemo{limit, 1, {}});
      m = &list.back();
    }
    if (n >= m->next) m->next = n + 1;
    std::string traced;
    long traced_n = 0;
    if (!parse_candidate(candidate, method, traced, traced_n) || traced != wanted ||
        traced_n != n) {
      counter_memo.shortened[std::move(path)] = HandedOut{key, limit, n};
    }
  } catch (const std::bad_alloc&) {
    forget_all();
  }
}

// Makes `name` (a buffer of `size` bytes) free in `dir` by `method`. Returns 0 when the name is
// free afterwards, -1 when no free name fits.
int find_free_name(const char* dir, char* name, std::size_t size, int method) noexcept {
  if (dir == nullptr || name == nullptr || size < 2) return -1;
  if (method < rename_infix || method > rename_postfix) method = rename_infix;
  try {
    const std::string wanted(name, ::strnlen(name, size - 1));
    const std::string_view d(dir);
    if (!entry_exists(join_path(d, wanted))) return 0;

    const std::size_t dir_room = path_chars > d.size() + 1 ? path_chars - d.size() - 1 : 0;
    const std::size_t limit = std::min(size - 1, dir_room);
    const std::string key = memo_key(d, wanted, method);
    const auto hand_out = [&](long n, const std::string& candidate, std::string path) {
      std::memcpy(name, candidate.c_str(), candidate.size() + 1);
      remember(key, limit, n, wanted, method, candidate, std::move(path));
      return 0;
    };
    long n = 1;
    if (NameMemo* m = find_memo(key, limit)) {
      // a freed counter leaves the set once it is taken again, not when it is handed out: the
      // caller may not use the name after all
      while (!m->freed.empty()) {
        const long c = *m->freed.begin();
        const std::string candidate = make_candidate(wanted, method, c, limit);
        std::string path = join_path(d, candidate);
        if (!candidate.empty() && !entry_exists(path))
          return hand_out(c, candidate, std::move(path));
        m->freed.erase(m->freed.begin());
      }
      const std::string last = make_candidate(wanted, method, m->next - 1, limit);
      if (!last.empty() && entry_exists(join_path(d, last))) {
        n = m->next;
      } else {
        m->next = 1;  // the walk starts again from 1
      }
    }
    for (;; ++n) {
      const std::string candidate = make_candidate(wanted, method, n, limit);
      if (candidate.empty()) return -1;
      std::string path = join_path(d, candidate);
      if (!entry_exists(path)) return hand_out(n, candidate, std::move(path));
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The first bytes of the output file created last. The message test of a file that has just
// been written and closed reads them from here when they are all of it, instead of opening the
// file again. Any later output file, and a removal or rename of this one, ends the record.
struct WrittenHead {
  static constexpr std::size_t capacity = 64 * 1024;
  std::string path;
  std::string bytes;
  unsigned long stream = 0;  // the stream writing the file; 0 when there is no record
  bool whole = false;        // `bytes` holds everything written
  bool closed = false;
};
WrittenHead written_head;
unsigned long streams_made = 0;

void forget_head() noexcept {
  written_head.stream = 0;
  written_head.whole = false;
  written_head.closed = false;
}

// An output stream: its file descriptor and its number (the record names the stream it follows).
struct OutputCookie {
  int fd;
  unsigned long stream;
};

ssize_t output_write(void* cookie, const char* data, std::size_t n) {
  const auto* c = static_cast<OutputCookie*>(cookie);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(c->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (c->stream == written_head.stream) written_head.whole = false;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<std::size_t>(w);
  }
  WrittenHead& h = written_head;
  if (c->stream == h.stream && h.whole) {
    h.whole = h.bytes.size() + n <= WrittenHead::capacity;
    try {
      if (h.whole) h.bytes.append(data, n);
    } catch (const std::bad_alloc&) {
      h.whole = false;
    }
  }
  return static_cast<ssize_t>(n);
}

int output_close(void* cookie) {
  const auto* c = static_cast<OutputCookie*>(cookie);
  const int r = ::close(c->fd);
  if (c->stream == written_head.stream) written_head.closed = r == 0;
  delete c;
  return r;
}

// A stream over the new file `fd` of `path`; the file's first bytes are recorded. The
// descriptor is closed when no stream can be made.
std::FILE* wrap_fd(int fd, const char* path) noexcept {
  auto* cookie = new (std::nothrow) OutputCookie{fd, ++streams_made};
  std::FILE* f = nullptr;
  if (cookie != nullptr) {
    f = ::fopencookie(cookie, "wb",
                      cookie_io_functions_t{nullptr, output_write, nullptr, output_close});
  }
  if (f == nullptr) {
    delete cookie;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  forget_head();
  try {
    written_head.path = path;
    written_head.bytes.clear();
    written_head.stream = cookie->stream;
    written_head.whole = true;
  } catch (const std::bad_alloc&) {
    forget_head();
  }
  return f;
}

// A new file where nothing may exist (an exclusive create never follows a symbolic link, not
// even a dangling one).
std::FILE* create_exclusive(const char* path) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return wrap_fd(fd, path);
}

// Opens an existing regular file for rewriting; 1 when the entry turned out not to be a regular
// file with a single link (the caller replaces it), -1 on failure, 0 with *out set.
int reopen_regular(const char* path, std::FILE** out) noexcept {
  // O_NONBLOCK: should the entry have become a FIFO meanwhile, the open must not wait for it
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return (errno == ELOOP || errno == ENXIO || errno == ENOENT) ? 1 : -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return 1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (::ftruncate(fd, 0) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  *out = wrap_fd(fd, path);
  return *out ? 0 : -1;
}

// Replaces whatever is at `path` (never a directory) by a new regular file.
std::FILE* create_replacing(const char* path) noexcept {
  constexpr int attempts = 4;  // entries that keep reappearing are a race we do not win
  for (int i = 0; i < attempts; ++i) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      if (errno != ENOENT) return nullptr;
      std::FILE* f = create_exclusive(path);
      if (f != nullptr || errno != EEXIST) return f;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return nullptr;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      std::FILE* f = nullptr;
      const int r = reopen_regular(path, &f);
      if (r == 0) return f;
      if (r < 0) return nullptr;
    }
    // a symbolic link, FIFO, socket, device, or a file linked from elsewhere: replace it
    if (::unlink(path) != 0 && errno != ENOENT) return nullptr;
    std::FILE* f = create_exclusive(path);
    if (f != nullptr || errno != EEXIST) return f;
  }
  errno = EEXIST;
  return nullptr;
}

// The file at `path` for reading: from the record of the file written last when it holds all
// of that file, else from the file itself.
std::FILE* open_written(const char* path) noexcept {
  const WrittenHead& h = written_head;
  if (h.stream != 0 && h.whole && h.closed && h.path == path) {
    return ::fmemopen(const_cast<char*>(h.bytes.data()), h.bytes.size(), "r");
  }
  return std::fopen(path, "r");
}

// Probe prefixes, in the order they are tried.
constexpr std::array<std::string_view, 11> rfc822_prefixes = {
    "Received: ", "From: ",    "Subject: ", "Date: ",    "Content-", "content-",
    "from: ",     "subject: ", "date: ",    "boundary=", "Boundary="};

constexpr int probe_line_budget = 100;
constexpr std::size_t probe_line_size = 1025;  // lines of at most 1023 characters are read

// What the naming functions are told by the engine's settings.
struct NamingSettings {
  int debug = 0;
  int quiet = 0;
  int unique_names = 0;
  int rename_method = 1;
  int qmail_bounce = 0;
};
NamingSettings naming;

}  // namespace

void set_naming_debug(int level) noexcept { naming.debug = level; }
void set_naming_quiet(int level) noexcept { naming.quiet = level; }
void set_naming_unique(int flag) noexcept { naming.unique_names = flag; }
void set_naming_qmail_bounce(int flag) noexcept { naming.qmail_bounce = flag; }

int set_rename_method(int method) noexcept {
  if (method >= rename_infix && method <= rename_postfix) {
    naming.rename_method = method;
    return 0;
  }
  base::log("%s:%d:MIME_set_renamemethod:ERROR: selected method not within %d > x > %d range",
            module_name, __LINE__, rename_infix, rename_postfix);
  return -1;
}

int make_unique_name(const char* dir, char* name, int method) noexcept {
  const bool debug = naming.debug > 0;
  if (name == nullptr) return 0;
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Start (%s)", name);
  if (find_free_name(dir, name, unique_name_size, method) != 0) {
    base::log("%s:%d:MIME_test_uniquename:WARNING: no free name for '%s' fits in the output path",
              module_name, __LINE__, name);
  }
  MAILVEX_TRACE(debug, "MIME_test_uniquename:DEBUG: Done (%s)", name);
  return 0;
}

int make_name_free(const char* dir, char* name, int size) noexcept {
  const NamingSettings& g = naming;
  if (g.unique_names == 0 || name == nullptr || size < 2) return 0;
  if (find_free_name(dir, name, static_cast<std::size_t>(size), g.rename_method) != 0) {
    base::log("%s:%d:MIME_make_name_free:WARNING: no free name for '%s' fits in the output path",
              module_name, __LINE__, name);
  }
  return 0;
}

void name_released(const char* path) noexcept {
  if (path == nullptr) return;
  try {
    if (written_head.stream != 0 && written_head.path == path) forget_head();
    const std::string_view p(path);
    const auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return;
    const std::string_view dir = p.substr(0, slash);
    const std::string_view released = p.substr(slash + 1);
    const auto free_counter = [](NameMemo& m, long n) {
      if (n < m.next) m.freed.insert(n);
    };
    if (const auto it = counter_memo.shortened.find(path); it != counter_memo.shortened.end()) {
      if (NameMemo* m = find_memo(it->second.key, it->second.limit)) {
        free_counter(*m, it->second.counter);
      }
      counter_memo.shortened.erase(it);
    }
    // the name may be a candidate of any name by any method
    std::string wanted;
    long n = 0;
    for (const int method : {rename_infix, rename_prefix, rename_postfix}) {
      if (!parse_candidate(released, method, wanted, n)) continue;
      const auto it = counter_memo.by_key.find(memo_key(dir, wanted, method));
      if (it == counter_memo.by_key.end()) continue;
      for (NameMemo& m : it->second) {
        if (make_candidate(wanted, method, n, m.limit) == released) free_counter(m, n);
      }
    }
  } catch (const std::bad_alloc&) {
    forget_all();  // nothing can be trusted any more: every search starts again from 1
  }
}

std::FILE* create_output(const char* path) noexcept {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  if (naming.unique_names != 0) return create_exclusive(path);
  return create_replacing(path);
}

int looks_like_message(const char* path) noexcept {
  const NamingSettings& g = naming;
  MAILVEX_TRACE(g.debug > 0, "MIME_is_file_RFC822:DEBUG: Testing %s for RFC822 headers", path);
  File f{open_written(path)};
  if (!f) {
    if (g.quiet == 0) {
      base::log("%s:%d:MIME_is_file_mime:ERROR: cannot open file '%s' for reading (%s)",
                module_name, __LINE__, path, std::strerror(errno));
    }
    return 0;
  }
  std::unique_ptr<char[]> line{new (std::nothrow) char[probe_line_size]};
  if (!line) {
    base::log("%s:%d:MIME_is_file_mime:ERROR: cannot allocate memory for read buffer", module_name,
              __LINE__);
    return 0;
  }
  int hits = 0;
  int budget = probe_line_budget;
  while (hits < 2) {
    if (std::fgets(line.get(), static_cast<int>(probe_line_size - 1), f.get()) == nullptr) break;
    if (--budget < 0) break;
    if (g.qmail_bounce == 0 && (line[0] == '\n' || line[0] == '\r')) break;
    for (const auto prefix : rfc822_prefixes) {
      MAILVEX_TRACE(g.debug > 9, "MIME_is_file_mime:DEBUG: Testing for '%s' in '%s'", line.get(),
                    prefix.data());
      if (::strncasecmp(line.get(), prefix.data(), prefix.size()) == 0) {
        ++hits;
        MAILVEX_TRACE(g.debug > 0, "MIME_is_file_RFC822:DEBUG: Hit on %s", prefix.data());
      }
    }
  }
  const int result = hits >= 2 ? 1 : 0;
  MAILVEX_TRACE(g.debug > 0, "MIME_is_file_RFC822:DEBUG: Hit count = %d, result = %d", hits,
                result);
  return result;
}

}  // namespace mailvex::output
