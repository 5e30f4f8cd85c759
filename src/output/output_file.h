// One file the run writes: its descriptor and its write buffer, flushed and closed in one place,
// and the record of the first bytes of the file created last, which the message probe reads.
#pragma once
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interruption.h"

namespace mailvex::output {

// The first bytes of the output file created last. The message probe of a file that has just
// been written and closed reads them from here when they are all of it, instead of opening the
// file again. Any later output file, and a removal or rename of this one (forget), ends the
// record. Each file created gets a stream number; only the file of the current number adds to
// the record.
class WrittenHead {
 public:
  static constexpr std::size_t capacity = 64 * 1024;

  // A new output file at `path`: the record follows it from now on. Returns its stream number.
  unsigned long start(const char* path) noexcept;
  // Bytes that have gone to the file of `stream`.
  void add(unsigned long stream, const char* data, std::size_t n) noexcept;
  // A write to the file of `stream` failed: the record no longer holds all of it.
  void lose(unsigned long stream) noexcept;
  void closed(unsigned long stream, bool ok) noexcept;
  void forget() noexcept;
  // Ends the record when it is of `path`.
  void forget(std::string_view path) noexcept;
  // Everything written to `path`, when that is the file created last, it is closed and the
  // record holds all of it; otherwise null.
  const std::string* find(std::string_view path) const noexcept;
  // The first bytes written to `path` (all of them, or at least the first start_capacity), when
  // that is the file created last and it is closed; otherwise null.
  const std::string* find_start(std::string_view path) const noexcept;
  // What a record keeps of a file larger than `capacity`: enough for the signatures of
  // executables and archives.
  static constexpr std::size_t start_capacity = 4096;

 private:
  std::string path_;
  std::string bytes_;
  unsigned long stream_ = 0;  // the file the record follows; 0 when there is no record
  unsigned long streams_made_ = 0;
  bool whole_ = false;  // bytes_ holds everything written
  bool closed_ = false;
};

// The failures of the run's output files. Any failed create, write, flush or close counts; a
// full device (ENOSPC) or the file-size limit (EFBIG) also stops all writing, since every later
// write would fail the same way or leave one more file cut short. A stop request (SIGINT,
// SIGTERM, SIGHUP) stops it the same way, with EINTR as the error: each file open then is
// closed as cut short, and nothing more is created.
class WriteFailures {
 public:
  void note(int error) noexcept {
    failed_ = true;
    if ((error == ENOSPC || error == EFBIG) && stop_error_ == 0) stop_error_ = error;
    if (error == EINTR && interrupted()) base::hold_interruptions();  // the wind-down begins
  }
  bool any() const noexcept { return failed_; }
  bool stopped() const noexcept { return stop_error_ != 0 || interrupted(); }
  // The errno that stopped the writing; 0 while it goes on.
  int stop_error() const noexcept {
    return stop_error_ != 0 ? stop_error_ : interrupted() ? EINTR : 0;
  }
  // A signal asked the run to stop.
  static bool interrupted() noexcept { return base::interruption() != 0; }

 private:
  bool failed_ = false;
  int stop_error_ = 0;
};

class Manifest;

// The caps on what the run writes and leaves: the number of files and their bytes in all. A
// counted file counts from its creation, its bytes as they go out to it. Once a cap is reached
// no new counted file is admitted; once the byte cap is reached no byte more reaches a counted
// file, and a file that loses bytes to it is cut there (its manifest record says so). Reaching a
// cap gives one WARNING line and one limit record.
class WriteCaps {
 public:
  static constexpr long long none = LLONG_MAX;

  explicit WriteCaps(Manifest* manifest = nullptr) noexcept : manifest_(manifest) {}
  // The caps, read when the first file is made; `none` for no cap.
  void set(long long max_files, long long max_bytes) noexcept;
  bool on() const noexcept { return max_files_ != none || max_bytes_ != none; }

  // Whether one more counted file may be made; when not, the cap that says no is reached.
  bool admit() noexcept;
  // A counted file was made at `path`, its writes to go through allow() as `stream`.
  void opened(unsigned long stream, const char* path) noexcept;
  void closed(unsigned long stream) noexcept;
  // How many of `n` bytes for the file of `stream` may go out.
  std::size_t allow(unsigned long stream, std::size_t n) noexcept {
    if (n <= bytes_left_) {
      bytes_left_ -= n;
      return n;
    }
    return cut(stream, n);
  }
  // "max-files" or "max-bytes" once that cap is reached, else null.
  const char* reached() const noexcept { return reached_; }

 private:
  std::size_t cut(unsigned long stream, std::size_t n) noexcept;
  // `file`: the path of the file the cap cut, or null.
  void reach(const char* which, long long value, const char* file = nullptr) noexcept;

  Manifest* manifest_;
  long long max_files_ = none;
  long long max_bytes_ = none;
  long long files_ = 0;
  unsigned long long bytes_left_ = static_cast<unsigned long long>(none);
  const char* reached_ = nullptr;
  // the counted files open now, for the record of one that is cut
  std::vector<std::pair<unsigned long, std::string>> open_;
};

// An output file, move-only. Bytes wait in its buffer and go out in large writes: by default a
// 64 KiB buffer that is written out whenever it is full. A caller that wants other pieces sets
// its buffer first (set_buffer); when no buffer can be had, every write goes straight to the
// file. Every write, flush and close reports a failure: false (or -1 from close) once a write
// to the file has failed, with error() telling the errno of the first failure; each failure is
// also noted in the run's WriteFailures, and once they say stop nothing more reaches the file.
// Whatever waits is written out when the file is closed, at the latest when it goes.
class OutputFile {
 public:
  static constexpr std::size_t default_buffer_size = 64 * 1024;

  OutputFile() noexcept = default;
  // The open descriptor of a new file; its writes go to `head` as the file of `stream` (no
  // record when `head` is null), its failures to `failures` (none noted when null), and its
  // bytes count against `caps` (when not null).
  OutputFile(int fd, WrittenHead* head, unsigned long stream, WriteFailures* failures = nullptr,
             WriteCaps* caps = nullptr) noexcept;
  // A file that could not be created: not open, error() says why.
  static OutputFile failed(int error) noexcept;

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  explicit operator bool() const noexcept { return fd_ >= 0; }
  // The errno of the failed creation or of the first failed write or close; 0 when none failed.
  int error() const noexcept { return error_; }

  // A buffer of `capacity` bytes. Without `chunk`, waiting bytes go out all at once when a write
  // or a reservation does not fit; with it, they go out `chunk` bytes at a time (the rest moving
  // to the front) as soon as that many wait, so a caller may reserve up to capacity - chunk
  // bytes beyond them. Set before the first write; false (the file stays unbuffered) when the
  // buffer cannot be allocated.
  bool set_buffer(std::size_t capacity, std::size_t chunk = 0) noexcept;

  bool write(const void* data, std::size_t n) noexcept {
    if (n < capacity_ - used_) {  // capacity_ is 0 while there is no buffer: the slow path
      std::memcpy(buffer_.get() + used_, data, n);
      used_ += n;
      if (used_ >= chunk_) return drain();
      return error_ == 0;
    }
    return write_slow(static_cast<const char*>(data), n);
  }
  bool put(char c) noexcept { return write(&c, 1); }

  // Room for at least `n` bytes at the returned place, where a caller decodes straight into the
  // buffer and then commits what it wrote; what waits is written out first when the room is
  // short. Null when the file has no buffer that large.
  char* reserve(std::size_t n) noexcept {
    if (capacity_ - used_ < n && !make_room(n)) return nullptr;
    return buffer_.get() + used_;
  }
  // Bytes free at the place reserve() returned.
  std::size_t room() const noexcept { return capacity_ - used_; }
  // Where the next byte goes: the place reserve() returns when room() is large enough, for a
  // caller that knows it is (with chunks, less than a chunk waits after each commit).
  char* tail() noexcept { return buffer_.get() + used_; }
  bool commit(std::size_t n) noexcept {
    used_ += n;
    if (used_ >= chunk_) return drain();
    return error_ == 0;
  }
  // Bytes waiting in the buffer.
  std::size_t waiting() const noexcept { return used_; }
  // With chunks, the last `n` bytes committed always wait in the buffer, and retract() can take
  // back up to that many of them: for a caller that only reserves and commits, with a capacity
  // above chunk + n.
  void keep_last(std::size_t n) noexcept { kept_ = n; }
  void retract(std::size_t n) noexcept { used_ -= n < used_ ? n : used_; }

  bool flush() noexcept;
  // Writes out what waits and closes the file: 0, or -1 with errno set when a write or the close
  // failed. Closing again, or a file that is not open, gives the same answer again.
  int close() noexcept;

  // A stdio stream whose writes go into this file, for code that writes through a FILE*. It is
  // closed with the file; null when it cannot be made.
  std::FILE* stream() noexcept;

 private:
  struct StreamCookie;
  bool write_slow(const char* data, std::size_t n) noexcept;
  bool write_through(const char* data, std::size_t n) noexcept;
  // write_through without the stop check.
  bool write_all(const char* data, std::size_t n) noexcept;
  bool drain() noexcept;
  bool make_room(std::size_t n) noexcept;
  void fail(int error) noexcept;
  bool allocate(std::size_t capacity, std::size_t chunk) noexcept;
  void close_stream() noexcept;
  void take(OutputFile& other) noexcept;

  int fd_ = -1;
  int error_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t chunk_ = SIZE_MAX;  // no chunks: out only when full
  std::size_t kept_ = 0;          // bytes that stay behind when chunks go out
  bool buffer_tried_ = false;     // a buffer was set, or could not be allocated
  WrittenHead* head_ = nullptr;
  unsigned long stream_number_ = 0;
  WriteFailures* failures_ = nullptr;
  WriteCaps* caps_ = nullptr;
  StreamCookie* cookie_ = nullptr;
  std::FILE* stdio_ = nullptr;
};

}  // namespace mailvex::output
