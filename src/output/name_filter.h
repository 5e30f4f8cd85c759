// Turns a file name taken from a message into one that is safe inside the output directory.
#pragma once

namespace mailvex::output {

int name_filter_init() noexcept;
void set_name_filter_debug(int level) noexcept;
void set_name_filter_verbose(int level) noexcept;
void set_paranoid(int flag) noexcept;
int clean_name(char* fname, int size) noexcept;

}  // namespace mailvex::output
