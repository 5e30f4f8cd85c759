// Every message of the shared corpus read as a sequence of header blocks until the input ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "testing.h"

namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

fs::path corpus_dir() {
  const char* env = std::getenv("MAILVEX_SHARED_DIR");
  return fs::path(env != nullptr && *env != '\0' ? env : MAILVEX_SHARED_DIR) / "corpus";
}

bool is_message_file(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  if (ext == ".tnef" || ext == ".dat" || ext == ".DAT") return false;
  for (const char* skip : {"MANIFEST", "NOTICE", "README"}) {
    if (name.rfind(skip, 0) == 0) return false;
  }
  return true;
}

bool terminated(const char* field, std::size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

const std::set<int> content_types = {CTYPE_UNKNOWN,
                                     CTYPE_MULTIPART,
                                     CTYPE_MULTIPART_MIXED,
                                     CTYPE_MULTIPART_APPLEDOUBLE,
                                     CTYPE_MULTIPART_RELATED,
                                     CTYPE_MULTIPART_ALTERNATIVE,
                                     CTYPE_MULTIPART_REPORT,
                                     CTYPE_MULTIPART_SIGNED,
                                     CTYPE_TEXT,
                                     CTYPE_TEXT_PLAIN,
                                     CTYPE_TEXT_HTML,
                                     CTYPE_IMAGE,
                                     CTYPE_IMAGE_GIF,
                                     CTYPE_IMAGE_JPEG,
                                     CTYPE_AUDIO,
                                     CTYPE_RFC822,
                                     CTYPE_TNEF,
                                     CTYPE_APPLEFILE,
                                     CTYPE_OCTET_STREAM};
const std::set<int> encodings = {ENCODING_UNKNOWN, ENCODING_BASE64,  ENCODING_7BIT,
                                 ENCODING_8BIT,    ENCODING_QP,      ENCODING_RAW,
                                 ENCODING_BINARY,  ENCODING_UUENCODE};
const std::set<int> dispositions = {DISPOSITION_UNKNOWN, DISPOSITION_INLINE, DISPOSITION_ATTACHMENT,
                                    DISPOSITION_FORMDATA};

// Lower-case, no leading blank, no separator: what the "first word" fields may hold.
bool is_first_word(const char* s) {
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') return false;
    if (*p >= 'A' && *p <= 'Z') return false;
  }
  return true;
}

}  // namespace

TEST(MIMEH_parse_headers, every_corpus_message_reads_to_its_end) {
  const fs::path corpus = corpus_dir();
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (e.is_regular_file() && is_message_file(e.path())) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());

  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    testing_support::ScratchDir out;
    MIMEH_init();
    MIMEH_set_outputdir(out.str().c_str());
    FFGET_loneCR = 0;
    FFGET_doubleCR = 0;
    File fp{std::fopen(path.c_str(), "rb")};
    ASSERT_TRUE(fp);
    auto f = std::make_unique<FFGET_FILE>();
    FFGET_attach(f.get(), fp.get());
    auto h = std::make_unique<MIMEH_header_info>();

    const std::size_t size = fs::file_size(path);
    int r = 0;
    std::size_t blocks = 0;
    // Every block takes at least one line, so more blocks than bytes means no progress.
    while (blocks <= size + 1) {
      r = MIMEH_parse_headers(f.get(), h.get());
      if (r != 0) break;
      ++blocks;
      ASSERT_TRUE(content_types.count(h->content_type)) << h->content_type;
      ASSERT_TRUE(encodings.count(h->content_transfer_encoding)) << h->content_transfer_encoding;
      ASSERT_TRUE(dispositions.count(h->content_disposition)) << h->content_disposition;
      ASSERT_TRUE(h->boundary_located == 0 || h->boundary_located == 1);
      ASSERT_TRUE(terminated(h->content_type_string.data(), h->content_type_string.size()));
      ASSERT_TRUE(terminated(h->boundary.data(), h->boundary.size()));
      ASSERT_TRUE(terminated(h->subject.data(), h->subject.size()));
      ASSERT_TRUE(terminated(h->filename.data(), h->filename.size()));
      ASSERT_TRUE(terminated(h->name.data(), h->name.size()));
      ASSERT_TRUE(is_first_word(h->content_type_string.data())) << h->content_type_string.data();
      ASSERT_TRUE(is_first_word(h->content_transfer_encoding_string.data()));
      ASSERT_TRUE(is_first_word(h->content_disposition_string.data()));
      if (h->content_type == CTYPE_OCTET_STREAM) {
        ASSERT_NE(h->content_transfer_encoding, ENCODING_UNKNOWN);
      }
      if (h->content_type == CTYPE_MULTIPART_APPLEDOUBLE) {
        ASSERT_EQ(std::strncmp(h->filename.data(), "mac-", 4), 0);
      }
    }
    // The loop ends only because the input did.
    EXPECT_EQ(r, -1) << "after " << blocks << " blocks";
    // Nothing but double-CR files is ever written, and only into the output directory.
    for (const auto& name : testing_support::list_dir(out.path())) {
      EXPECT_EQ(name.rfind("doubleCR.", 0), 0u) << name;
    }
    if (MIMEH_get_doubleCR() != 0 && MIMEH_get_doubleCR_filename()[0] != '\0') {
      EXPECT_TRUE(fs::exists(MIMEH_get_doubleCR_filename()));
    }
  }
  MIMEH_init();
  FFGET_loneCR = 0;
  FFGET_doubleCR = 0;
}
