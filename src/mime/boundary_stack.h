// Boundaries of the open multipart containers, innermost on top.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mailvex::mime {

// Kept with the other modules' settings; the stack has no verbose messages of its own.
struct BoundaryOptions {
  int verbose = 0;
};

// One stack serves a whole run: files saved from the input and unpacked again see the boundaries
// of the containers around them. The tests of a line are not const: a line that matches an entry
// closes every container above it, and those entries leave the stack.
//
// The object holds its line filters in place (some 257 KiB), so that the test of a line reaches
// them without a further indirection; the Run that owns it is best not kept on a small stack.
class BoundaryStack {
 public:
  BoundaryStack();
  ~BoundaryStack();
  BoundaryStack(const BoundaryStack&) = delete;
  BoundaryStack& operator=(const BoundaryStack&) = delete;

  // Pushes a copy of `boundary`; a null boundary pushes nothing. Out of memory the stack stays
  // as it was (and an ERROR is logged). `holds_messages`: the container's parts are messages by
  // default (a multipart/digest). `level` is handed back with the entry in unclosed().
  void push(const char* boundary, bool holds_messages = false, int level = 0) noexcept;
  const char* top() const noexcept {
    return stack_.empty() ? nullptr : stack_.back().boundary.c_str();
  }
  int count() const noexcept { return static_cast<int>(stack_.size()); }
  // 1 when the line (which ends at its first NUL) is a boundary line of an entry; the entries
  // above the topmost such entry leave. 0 otherwise.
  int is_boundary_line(const char* line) noexcept;
  // Whether is_boundary_line would take the line, without changing the stack.
  bool matches(const char* line) const noexcept;
  // is_boundary_line for the `length` characters at `text`, none of them a NUL.
  int is_boundary_text(const char* text, std::size_t length) noexcept;
  // For a line that a reader took apart instead of testing it (`length` characters at `text`,
  // none of them a NUL): when it is a closing line (the boundary followed by "--" and nothing
  // but blanks) of the entry it matches, that entry counts as closed. The stack stays as it is.
  void note_closing_text(const char* text, std::size_t length) noexcept;
  // Whether the entry that the last boundary line matched was pushed as holding messages: the
  // part that line starts belongs to that container, whichever walk reads it and whatever
  // entries were pushed since.
  bool matched_holds_messages() const noexcept { return matched_holds_messages_; }
  // Drops every entry; those whose closing line never came join unclosed() (their containers
  // ended with the input).
  void clear() noexcept;

  struct Unclosed {
    std::string boundary;
    int level = 0;  // as pushed
  };
  // The entries that left the stack before a closing line of theirs (the boundary followed by
  // "--", then nothing but blanks) matched: a line of an enclosing container ended them, or the
  // input did (clear). Oldest first, until forget_unclosed.
  const std::vector<Unclosed>& unclosed() const noexcept { return unclosed_; }
  void forget_unclosed() noexcept { unclosed_.clear(); }

  // A stream read in the middle of another (a saved file unpacked again) keeps its own matches:
  // the container of the enclosing stream's next part was settled by the enclosing stream's
  // last boundary line, so that line's record comes back when the inner stream ends.
  class MatchScope {
   public:
    explicit MatchScope(BoundaryStack& bounds) noexcept
        : bounds_(bounds), saved_(bounds.matched_holds_messages_) {}
    ~MatchScope() { bounds_.matched_holds_messages_ = saved_; }
    MatchScope(const MatchScope&) = delete;
    MatchScope& operator=(const MatchScope&) = delete;

   private:
    BoundaryStack& bounds_;
    bool saved_;
  };

 private:
  class PrefixTree;
  struct Entry {
    std::string boundary;
    int alnum = 0;
    bool holds_messages = false;
    bool closed = false;  // a closing line of this boundary matched
    int level = 0;
  };

  int& first_count(const std::string& boundary) noexcept;
  void count_front(const std::string& boundary, int by) noexcept;
  bool may_start_an_entry(const char* line, std::size_t length) const noexcept;
  bool may_start_an_entry_text(const char* line, std::size_t length) const noexcept;
  void pop_above(std::size_t keep) noexcept;
  void note_unclosed(const Entry& entry) noexcept;
  static bool is_closing_line(std::string_view line, const std::string& boundary) noexcept;
  // The line ends in "--", line end and blanks aside: the mark of a closing line.
  static bool ends_in_dashes(std::string_view line) noexcept;
  // Out of line: the callers' test of most lines (no entry can start there) stays a small
  // function without the frame the match needs.
  [[gnu::noinline]] int boundary_test(std::string_view whole) noexcept;
  long topmost_match(std::string_view whole) const noexcept;
  void close_entry(std::size_t at, std::string_view whole) noexcept;

  std::vector<Entry> stack_;  // top = back()
  std::unique_ptr<PrefixTree> tree_;
  std::unordered_map<int, int> by_alnum_;  // letter-and-digit count -> entries having it
  std::array<int, 256> first_{};           // entries by their first character
  int empty_ = 0;                          // entries that are the empty string
  // Entries of two or more characters by their first two (first * 256 + second), and the number
  // of one-character entries.
  std::array<int, 65536> pairs_{};
  int single_ = 0;
  bool matched_holds_messages_ = false;
  std::vector<Unclosed> unclosed_;
};

}  // namespace mailvex::mime
