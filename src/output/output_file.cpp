// Output files: one owner for the descriptor and the write buffer of every file the run writes,
// and the record of the first bytes of the file created last.
//
// - A write that fails drops the bytes it held and is reported; later writes are tried again,
//   as a stdio stream does.
// - A large write with nothing waiting goes straight to the file in whole buffer units; what is
//   left of it waits in the buffer.
#include "output/output_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/log.h"
#include "output/manifest.h"

namespace mailvex::output {

// ---- WrittenHead ----

unsigned long WrittenHead::start(const char* path) noexcept {
  forget();
  const unsigned long stream = ++streams_made_;
  try {
    path_ = path;
    bytes_.clear();
    stream_ = stream;
    whole_ = true;
  } catch (const std::bad_alloc&) {
    forget();
  }
  return stream;
}

void WrittenHead::add(unsigned long stream, const char* data, std::size_t n) noexcept {
  if (stream != stream_ || !whole_) return;
  whole_ = bytes_.size() + n <= capacity;
  try {
    if (whole_) {
      bytes_.append(data, n);
    } else if (bytes_.size() < start_capacity) {
      // once, as the file outgrows the record: only its start is kept from here on
      bytes_.append(data, std::min(n, start_capacity - bytes_.size()));
    }
  } catch (const std::bad_alloc&) {
    whole_ = false;
  }
}

void WrittenHead::lose(unsigned long stream) noexcept {
  if (stream == stream_) whole_ = false;
}

void WrittenHead::closed(unsigned long stream, bool ok) noexcept {
  if (stream == stream_) closed_ = ok;
}

void WrittenHead::forget() noexcept {
  stream_ = 0;
  whole_ = false;
  closed_ = false;
}

void WrittenHead::forget(std::string_view path) noexcept {
  if (stream_ != 0 && path_ == path) forget();
}

const std::string* WrittenHead::find(std::string_view path) const noexcept {
  if (stream_ != 0 && whole_ && closed_ && path_ == path) return &bytes_;
  return nullptr;
}

const std::string* WrittenHead::find_start(std::string_view path) const noexcept {
  if (stream_ != 0 && closed_ && path_ == path) return &bytes_;
  return nullptr;
}

// ---- WriteCaps ----

void WriteCaps::set(long long max_files, long long max_bytes) noexcept {
  max_files_ = max_files > 0 ? max_files : none;
  max_bytes_ = max_bytes > 0 ? max_bytes : none;
  bytes_left_ = static_cast<unsigned long long>(max_bytes_);
}

bool WriteCaps::admit() noexcept {
  if (reached_ != nullptr) return false;
  if (files_ >= max_files_) {
    reach("max-files", max_files_);
    return false;
  }
  // once every byte is used up, a new file could hold nothing
  if (bytes_left_ == 0) {
    reach("max-bytes", max_bytes_);
    return false;
  }
  return true;
}

void WriteCaps::opened(unsigned long stream, const char* path) noexcept {
  ++files_;
  try {
    open_.emplace_back(stream, path);
  } catch (const std::bad_alloc&) {
    // its record cannot tell that it was cut; the limit record still does
  }
}

void WriteCaps::closed(unsigned long stream) noexcept {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->first == stream) {
      open_.erase(it);
      return;
    }
  }
}

std::size_t WriteCaps::cut(unsigned long stream, std::size_t n) noexcept {
  const auto allowed = static_cast<std::size_t>(bytes_left_);
  bytes_left_ = 0;
  if (n == 0) return 0;
  const char* path = nullptr;
  for (const auto& [open_stream, open_path] : open_) {
    if (open_stream == stream) path = open_path.c_str();
  }
  if (path != nullptr && manifest_ != nullptr) manifest_->note_cut(path);
  if (reached_ == nullptr) reach("max-bytes", max_bytes_, path);
  return allowed;
}

void WriteCaps::reach(const char* which, long long value, const char* file) noexcept {
  reached_ = which;
  base::log("%s:%d:MIME_write_output:WARNING: Limit --%s %lld reached, nothing more is written",
            "mime", __LINE__, which, value);
  if (manifest_ != nullptr) manifest_->record_limit(which, value, manifest_->level(), file);
}

// ---- OutputFile ----

// What a stdio stream of the file writes through: the file it belongs to, kept up to date when
// the file object moves.
struct OutputFile::StreamCookie {
  OutputFile* file;

  static ssize_t write(void* cookie, const char* data, std::size_t n) {
    OutputFile* f = static_cast<StreamCookie*>(cookie)->file;
    if (f == nullptr || !*f) return -1;
    f->write(data, n);
    return static_cast<ssize_t>(n);
  }
  static int close(void* cookie) {
    delete static_cast<StreamCookie*>(cookie);
    return 0;
  }
};

OutputFile::OutputFile(int fd, WrittenHead* head, unsigned long stream, WriteFailures* failures,
                       WriteCaps* caps) noexcept
    : fd_(fd), head_(head), stream_number_(stream), failures_(failures), caps_(caps) {}

OutputFile OutputFile::failed(int error) noexcept {
  OutputFile f;
  f.error_ = error != 0 ? error : EIO;
  return f;
}

OutputFile::OutputFile(OutputFile&& other) noexcept { take(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    take(other);
  }
  return *this;
}

OutputFile::~OutputFile() {
  const int saved = errno;  // going out of scope tells nobody anything
  close();
  errno = saved;
}

void OutputFile::take(OutputFile& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  error_ = std::exchange(other.error_, 0);
  buffer_ = std::move(other.buffer_);
  capacity_ = std::exchange(other.capacity_, 0);
  used_ = std::exchange(other.used_, 0);
  chunk_ = std::exchange(other.chunk_, SIZE_MAX);
  kept_ = std::exchange(other.kept_, 0);
  buffer_tried_ = std::exchange(other.buffer_tried_, false);
  head_ = std::exchange(other.head_, nullptr);
  stream_number_ = std::exchange(other.stream_number_, 0);
  failures_ = std::exchange(other.failures_, nullptr);
  caps_ = std::exchange(other.caps_, nullptr);
  cookie_ = std::exchange(other.cookie_, nullptr);
  stdio_ = std::exchange(other.stdio_, nullptr);
  if (cookie_ != nullptr) cookie_->file = this;
}

bool OutputFile::allocate(std::size_t capacity, std::size_t chunk) noexcept {
  buffer_tried_ = true;
  buffer_.reset(new (std::nothrow) char[capacity]);
  if (!buffer_) {
    capacity_ = 0;
    chunk_ = SIZE_MAX;
    return false;
  }
  capacity_ = capacity;
  chunk_ = chunk == 0 ? SIZE_MAX : chunk;
  return true;
}

bool OutputFile::set_buffer(std::size_t capacity, std::size_t chunk) noexcept {
  if (fd_ < 0 || capacity == 0 || chunk > capacity) return false;
  flush();
  return allocate(capacity, chunk);
}

void OutputFile::fail(int error) noexcept {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  if (head_ != nullptr) head_->lose(stream_number_);
  if (failures_ != nullptr) failures_->note(error != 0 ? error : EIO);
}

bool OutputFile::write_through(const char* data, std::size_t n) noexcept {
  // after a full device, the size limit or a stop request, the run writes nothing more, here
  // either
  if (failures_ != nullptr && failures_->stopped()) {
    fail(failures_->stop_error());
    return false;
  }
  return write_all(data, n);
}

bool OutputFile::write_all(const char* data, std::size_t n) noexcept {
  // a file counted against the byte cap gets what is left of it, and no error: it is cut
  if (caps_ != nullptr) n = caps_->allow(stream_number_, n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fail(w < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  if (head_ != nullptr) head_->add(stream_number_, data, n);
  return true;
}

bool OutputFile::write_slow(const char* data, std::size_t n) noexcept {
  if (fd_ < 0) return false;
  if (n == 0) return error_ == 0;
  if (!buffer_ && !buffer_tried_) allocate(default_buffer_size, default_buffer_size);
  if (!buffer_) return write_through(data, n) && error_ == 0;
  const std::size_t unit = std::min(chunk_, capacity_);
  if (used_ == 0 && n >= unit) {
    const std::size_t direct = n - n % unit;
    write_through(data, direct);
    data += direct;
    n -= direct;
  }
  while (n > 0) {
    const std::size_t take = std::min(n, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    if (used_ >= chunk_) {
      drain();
    } else if (used_ == capacity_) {
      flush();
    }
  }
  return error_ == 0;
}

bool OutputFile::drain() noexcept {
  std::size_t at = 0;
  while (used_ - at >= chunk_ && used_ - at - chunk_ >= kept_) {
    write_through(buffer_.get() + at, chunk_);
    at += chunk_;
  }
  if (at > 0) {
    std::memmove(buffer_.get(), buffer_.get() + at, used_ - at);
    used_ -= at;
  }
  return error_ == 0;
}

bool OutputFile::make_room(std::size_t n) noexcept {
  if (fd_ < 0) return false;
  if (!buffer_ && !buffer_tried_) allocate(default_buffer_size, default_buffer_size);
  if (capacity_ - used_ >= n) return true;
  flush();
  return capacity_ >= n;
}

bool OutputFile::flush() noexcept {
  if (used_ > 0) {
    write_through(buffer_.get(), used_);
    used_ = 0;
  }
  return error_ == 0;
}

void OutputFile::close_stream() noexcept {
  if (stdio_ == nullptr) return;
  std::fclose(stdio_);  // frees the cookie
  stdio_ = nullptr;
  cookie_ = nullptr;
}

int OutputFile::close() noexcept {
  if (fd_ >= 0) {
    close_stream();
    if (error_ == 0 && failures_ != nullptr && WriteFailures::interrupted()) {
      // A file still open when a signal stopped the run may be cut short, even with nothing
      // waiting: its writer can no longer tell. What waits is written all the same (none of its
      // writes failed, so the file then holds everything decoded for it up to the stop).
      if (used_ > 0) write_all(buffer_.get(), used_);
      used_ = 0;
      if (error_ == 0) fail(EINTR);
    } else {
      flush();
    }
    const int r = ::close(fd_);
    const int close_error = errno;
    fd_ = -1;
    if (head_ != nullptr) head_->closed(stream_number_, r == 0);
    if (caps_ != nullptr) caps_->closed(stream_number_);
    if (r != 0) fail(close_error);
    buffer_.reset();
    capacity_ = 0;
    used_ = 0;
  }
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  return 0;
}

std::FILE* OutputFile::stream() noexcept {
  if (stdio_ != nullptr || fd_ < 0) return stdio_;
  auto* cookie = new (std::nothrow) StreamCookie{this};
  if (cookie == nullptr) return nullptr;
  stdio_ = ::fopencookie(
      cookie, "wb",
      cookie_io_functions_t{nullptr, &StreamCookie::write, nullptr, &StreamCookie::close});
  if (stdio_ == nullptr) {
    delete cookie;
    return nullptr;
  }
  cookie_ = cookie;
  // every write goes on to the file's own buffer at once
  std::setvbuf(stdio_, nullptr, _IONBF, 0);
  return stdio_;
}

}  // namespace mailvex::output
