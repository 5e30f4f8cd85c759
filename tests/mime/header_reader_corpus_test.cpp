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
#include "unpack/run.h"

using namespace mailvex;

namespace {

namespace fs = std::filesystem;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose, which must not be given null.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// An environment variable that is set but empty counts as unset. Otherwise the result would be the
// relative path "corpus", looked up in the working directory.
fs::path corpus_dir() {
  const char* env = std::getenv("MAILVEX_SHARED_DIR");
  return fs::path(env != nullptr && *env != '\0' ? env : MAILVEX_SHARED_DIR) / "corpus";
}

// The extension comparison is exact and case-sensitive, so "a.DAT" is left out only because that
// spelling is listed too, and "a.Dat" would be read as a message.
bool is_message_file(const fs::path& p) {
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  if (ext == ".tnef" || ext == ".dat" || ext == ".DAT") return false;
  for (const char* skip : {"MANIFEST", "NOTICE", "README"}) {
    // With a start position of 0, rfind can match only at the front, making this a prefix test:
    // "README.txt" is skipped, "my-README" is kept.
    if (name.rfind(skip, 0) == 0) return false;
  }
  return true;
}

// The search is bounded by the field's size, so a field without a terminator gives false instead
// of a read past its end.
bool terminated(const char* field, std::size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

// These three sets are the full range of values the test accepts. A constant added to the reader
// must be added here too, or a message that yields it fails.
const std::set<int> content_types = {mime::CTYPE_UNKNOWN,
                                     mime::CTYPE_MULTIPART,
                                     mime::CTYPE_MULTIPART_MIXED,
                                     mime::CTYPE_MULTIPART_APPLEDOUBLE,
                                     mime::CTYPE_MULTIPART_RELATED,
                                     mime::CTYPE_MULTIPART_ALTERNATIVE,
                                     mime::CTYPE_MULTIPART_REPORT,
                                     mime::CTYPE_MULTIPART_SIGNED,
                                     mime::CTYPE_TEXT,
                                     mime::CTYPE_TEXT_PLAIN,
                                     mime::CTYPE_TEXT_HTML,
                                     mime::CTYPE_IMAGE,
                                     mime::CTYPE_IMAGE_GIF,
                                     mime::CTYPE_IMAGE_JPEG,
                                     mime::CTYPE_AUDIO,
                                     mime::CTYPE_RFC822,
                                     mime::CTYPE_TNEF,
                                     mime::CTYPE_APPLEFILE,
                                     mime::CTYPE_OCTET_STREAM};
const std::set<int> encodings = {
    mime::ENCODING_UNKNOWN, mime::ENCODING_BASE64, mime::ENCODING_7BIT,   mime::ENCODING_8BIT,
    mime::ENCODING_QP,      mime::ENCODING_RAW,    mime::ENCODING_BINARY, mime::ENCODING_UUENCODE};
const std::set<int> dispositions = {mime::DISPOSITION_UNKNOWN, mime::DISPOSITION_INLINE,
                                    mime::DISPOSITION_ATTACHMENT, mime::DISPOSITION_FORMDATA};

// Lower-case, no leading blank, no separator: what the "first word" fields may hold.
bool is_first_word(const char* s) {
  // Needs a terminated string. An empty one passes, as does "text/html", while "Text/html" fails
  // on its first letter and "text/html;" on the last character.
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') return false;
    if (*p >= 'A' && *p <= 'Z') return false;
  }
  return true;
}

}  // namespace

TEST(ReadAndParseHeaders, every_corpus_message_reads_to_its_end) {
  const fs::path corpus = corpus_dir();
  // A missing corpus skips the test, but one that exists and holds no message fails below, so the
  // loop can't pass by having nothing to do.
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (e.is_regular_file() && is_message_file(e.path())) files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());

  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    // Made anew for each message, so the listing at the end shows only what this message wrote. It
    // must be set on double_cr before reading starts.
    testing_support::ScratchDir out;
    unpack::Run run;  // each message is a run of its own
    run.double_cr.set_dir(out.str().c_str());
    File fp{std::fopen(path.c_str(), "rb")};
    ASSERT_TRUE(fp);
    // The line reader gets a raw pointer and references into run. Both owners are declared earlier
    // and so destroyed later, an order to keep.
    auto f = std::make_unique<mime::LineReader>(fp.get(), run.line_ends, run.settings.reader);
    auto h = std::make_unique<mime::PartHeaders>();
    mime::HeaderReader reader(*f, run.settings.header, run.settings.words, run.header_state,
                              run.double_cr);

    const std::size_t size = fs::file_size(path);
    int r = 0;
    std::size_t blocks = 0;
    // Every block takes at least one line, so more blocks than bytes means no progress.
    while (blocks <= size + 1) {
      r = reader.read_and_parse(*h);
      if (r != 0) break;
      ++blocks;
      ASSERT_TRUE(content_types.count(h->content_type)) << h->content_type;
      ASSERT_TRUE(encodings.count(h->content_transfer_encoding)) << h->content_transfer_encoding;
      ASSERT_TRUE(dispositions.count(h->content_disposition)) << h->content_disposition;
      ASSERT_TRUE(h->boundary_located == 0 || h->boundary_located == 1);
      ASSERT_TRUE(terminated(h->content_type_string.data(), h->content_type_string.size()));
      ASSERT_TRUE(terminated(h->boundary.data(), h->boundary.size()));
      ASSERT_TRUE(terminated(h->subject.data(), h->subject.size()));
      // Must come before the strncmp on filename further down, which relies on the terminator.
      ASSERT_TRUE(terminated(h->filename.data(), h->filename.size()));
      ASSERT_TRUE(terminated(h->name.data(), h->name.size()));
      ASSERT_TRUE(is_first_word(h->content_type_string.data())) << h->content_type_string.data();
      ASSERT_TRUE(is_first_word(h->content_transfer_encoding_string.data()));
      ASSERT_TRUE(is_first_word(h->content_disposition_string.data()));
      if (h->content_type == mime::CTYPE_OCTET_STREAM) {
        ASSERT_NE(h->content_transfer_encoding, mime::ENCODING_UNKNOWN);
      }
      if (h->content_type == mime::CTYPE_MULTIPART_APPLEDOUBLE) {
        // Compares four characters, so "mac-photo" passes and a bare "mac" fails.
        ASSERT_EQ(std::strncmp(h->filename.data(), "mac-", 4), 0);
      }
    }
    // The loop ends only because the input did.
    EXPECT_EQ(r, -1) << "after " << blocks << " blocks";
    // Nothing but double-CR files is ever written, and only into the output directory.
    for (const auto& name : testing_support::list_dir(out.path())) {
      EXPECT_EQ(name.rfind("doubleCR.", 0), 0u) << name;
    }
    if (run.double_cr.pending()) {
      const auto pending = run.double_cr.take_pending();
      // An empty pending path is allowed; a non-empty one must name a file that exists, checked
      // while the output directory object is still alive.
      if (pending[0] != '\0') {
        EXPECT_TRUE(fs::exists(pending.data()));
      }
    }
  }
}
