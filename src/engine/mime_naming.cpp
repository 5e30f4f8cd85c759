#include "engine/mime.h"

#include <cstdio>

int MIME_set_renamemethod(int /*method*/) noexcept { return 0; }
int MIME_test_uniquename(const char* /*dir*/, char* /*name*/, int /*method*/) noexcept { return 0; }
int MIME_is_file_RFC822(const char* /*path*/) noexcept { return 0; }
int MIME_make_name_free(const char* /*dir*/, char* /*name*/, int /*size*/) noexcept { return 0; }
std::FILE* MIME_create_output(const char* /*path*/) noexcept { return nullptr; }
