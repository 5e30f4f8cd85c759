// Boundaries of the open multipart containers, innermost on top.
//
// A line is a boundary line of an entry when it holds exactly as many ASCII letters and digits as
// the entry's boundary and the boundary starts at one of the first `search_depth` offsets of the
// line (so "--b", "---b" and a bare "b" all count). Entries whose letter-and-digit count differs
// from the line's are never compared: an index from that count to the entries having it keeps a
// test proportional to the line plus the entries that can match, however deep the stack is.
#include "support/boundary-stack.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/logger.h"

namespace {

// A line is compared within its first 1022 characters only.
constexpr std::size_t line_compare_chars = 1022;

struct Entry {
  std::string boundary;
  int alnum = 0;
};

struct State {
  std::vector<Entry> stack;                                    // top = back()
  std::unordered_map<int, std::vector<std::size_t>> by_alnum;  // ascending stack positions
  std::size_t search_depth = 4;  // a boundary may start at offsets 0-3
  int verbosity = 0;
};

State bs;

constexpr bool is_ascii_alnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

int count_alnum(std::string_view s) noexcept {
  int n = 0;
  for (unsigned char c : s) n += is_ascii_alnum(c) ? 1 : 0;
  return n;
}

// The boundary starts at one of the first search_depth offsets of the (already cut) line.
bool starts_near_front(std::string_view line, std::string_view boundary,
                       std::size_t depth) noexcept {
  for (std::size_t off = 0; off < depth && off + boundary.size() <= line.size(); ++off) {
    if (line.compare(off, boundary.size(), boundary) == 0) return true;
  }
  return false;
}

// Drops every entry above position `keep`; each one leaves the back of its own index list.
void pop_above(std::size_t keep) noexcept {
  while (bs.stack.size() > keep + 1) {
    auto it = bs.by_alnum.find(bs.stack.back().alnum);
    if (it != bs.by_alnum.end()) {
      it->second.pop_back();  // the top entry is the last position of its list
      if (it->second.empty()) bs.by_alnum.erase(it);
    }
    bs.stack.pop_back();
  }
}

}  // namespace

int BS_init() noexcept {
  bs.stack.clear();
  bs.by_alnum.clear();
  bs.search_depth = 4;
  bs.verbosity = 0;
  return 0;
}

void BS_set_verbose(int level) noexcept { bs.verbosity = level; }

int BS_push(const char* boundary) noexcept {
  if (boundary == nullptr) return 0;
  const int alnum = count_alnum(boundary);
  try {
    // Every step that can throw comes before the stack changes; a list left empty in the index
    // is harmless.
    Entry entry{boundary, alnum};
    auto& index = bs.by_alnum[alnum];
    if (index.size() == index.capacity()) index.reserve(index.empty() ? 4 : 2 * index.size());
    bs.stack.push_back(std::move(entry));
    index.push_back(bs.stack.size() - 1);
  } catch (const std::bad_alloc&) {
    LOGGER_log("%s:%d:BS_push:ERROR: Cannot allocate memory for boundary stack PUSH, %s",
               "boundary-stack", __LINE__, std::strerror(ENOMEM));
  }
  return 0;
}

const char* BS_top() noexcept {
  return bs.stack.empty() ? nullptr : bs.stack.back().boundary.c_str();
}

int BS_count() noexcept { return static_cast<int>(bs.stack.size()); }

int BS_is_boundary_line(const char* line, int /*length*/) noexcept {
  if (line == nullptr || bs.stack.empty()) return 0;
  const std::string_view whole{line};
  const auto it = bs.by_alnum.find(count_alnum(whole));
  if (it == bs.by_alnum.end()) return 0;
  const std::string_view cut = whole.substr(0, line_compare_chars);
  const auto& index = it->second;
  for (auto pos = index.rbegin(); pos != index.rend(); ++pos) {
    if (starts_near_front(cut, bs.stack[*pos].boundary, bs.search_depth)) {
      pop_above(*pos);
      return 1;
    }
  }
  return 0;
}

int BS_clear() noexcept {
  bs.stack.clear();
  bs.by_alnum.clear();
  return 0;
}
