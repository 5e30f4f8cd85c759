// Turns a file name taken from a message into one that is safe inside the output directory.
#pragma once

int FNFILTER_init() noexcept;
void FNFILTER_set_debug(int level) noexcept;
void FNFILTER_set_verbose(int level) noexcept;
void FNFILTER_set_paranoid(int flag) noexcept;
int FNFILTER_filter(char* fname, int size) noexcept;
