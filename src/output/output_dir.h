// Free output names, link-safe creation of output files, and the message probe of a file just
// written.
#pragma once
#include <cstdio>

namespace mailvex::output {

int set_rename_method(int method) noexcept;
void set_naming_debug(int level) noexcept;
void set_naming_quiet(int level) noexcept;
void set_naming_unique(int flag) noexcept;
void set_naming_qmail_bounce(int flag) noexcept;
// `name` is a writable buffer of at least 128 bytes; method 1 infix, 2 prefix, 3 postfix.
int make_unique_name(const char* dir, char* name, int method) noexcept;
int looks_like_message(const char* path) noexcept;

// With unique names on, changes the bare file name in `name` (a buffer of `size` bytes) so that
// nothing of that name exists in `dir`, by the current rename method; otherwise leaves it.
int make_name_free(const char* dir, char* name, int size) noexcept;
// Tells the free-name search that the run removed the file at `path` ("dir/name") or renamed it
// away, so that the name can be handed out again exactly as a search from counter 1 would.
void name_released(const char* path) noexcept;
// Creates `path` for writing without ever following a symbolic link. With unique names on,
// an existing entry of that name makes the call fail; with them off, an existing file is
// truncated and a link or other entry in the way is replaced by a new regular file.
// Null on failure, with errno set.
std::FILE* create_output(const char* path) noexcept;

}  // namespace mailvex::output
