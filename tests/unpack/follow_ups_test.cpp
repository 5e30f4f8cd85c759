// The follow-ups of a written file: which files go back to the driver, at which level and
// through which of the two re-entries, and what the part's record looks like afterwards. The
// driver is replaced by a recording Reunpack, so only the decisions are under test.
#include "unpack/follow_ups.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "mime/part_headers.h"
#include "output/nameless.h"
#include "testing.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

// Header lines, the empty line that ends them and a body: the content of the rows that want a file
// taken for a message. The text below has no header line, so with it a call can only come from the
// kind of step or from the file's name.
const std::string message_text =
    "Received: from a by b\nFrom: a@example.com\nSubject: s\nDate: Mon, 1 Jan 2024\n\nbody\n";
const std::string plain_text = "just some text\nwithout headers\n";

// One re-entry into the driver, with the arguments it was given. The path is copied, so it stays
// readable after the caller's buffer is gone; the list is kept only to compare its address.
struct Call {
  bool new_run = false;
  std::string path;
  int level = 0;
  output::NamelessFiles* list = nullptr;
  int message_check = 0;  // the header reader's qmail-bounce check while the file is unpacked
};

// Stands in for the driver: it unpacks nothing, notes each call in order and returns a fixed
// number for each re-entry. It keeps a reference to the run, so the run must outlive it.
class Recorder final : public unpack::Reunpack {
 public:
  explicit Recorder(const unpack::Run& run) : run_(run) {}
  int unpack_saved(const char* /*dir*/, const char* path, int level,
                   output::NamelessFiles* list) noexcept override {
    // The values follow the order of the fields in Call. The check is copied here, during the
    // call, because the tests find it back at 0 once the follow-up has returned.
    calls.push_back({false, path, level, list, run_.header_state.message_check});
    return 241;  // an input that ended: never passed on
  }
  int unpack_as_new_run(const char* /*dir*/, const char* path, int level) noexcept override {
    // This re-entry is given no list, so a null one is recorded.
    calls.push_back({true, path, level, nullptr, run_.header_state.message_check});
    // A number of its own, so that the double-CR test can tell that the driver's result is handed
    // back unchanged.
    return 7;
  }
  std::vector<Call> calls;

 private:
  const unpack::Run& run_;
};

// A part's headers with just the two names filled in. A name longer than its array is cut and
// still terminated.
std::unique_ptr<mime::PartHeaders> part(const char* filename, const char* name = "") {
  auto h = std::make_unique<mime::PartHeaders>();
  std::snprintf(h->filename.data(), h->filename.size(), "%s", filename);
  std::snprintf(h->name.data(), h->name.size(), "%s", name);
  return h;
}

// Selects the FollowUps method a row runs; the two embedded steps share after_embedded and differ
// in the kind they pass.
enum class Step { attachment, embedded_message, embedded_multipart, plain_body, part };

// One row: the names, content and settings going in, and the call and file name expected. Rows
// that want no call hold 0 for level and check, and neither is compared for them.
struct Case {
  const char* what;
  Step step;
  const char* filename;
  const char* name;
  const std::string* content;
  int decode_mht;
  int qmail_bounce;
  bool want_call;
  int want_level;  // the level given is 3; a part's own level is 5
  int want_message_check;
  // True where the part's filename must hold the full path afterwards, false where it must still
  // be the bare name.
  bool want_filename_is_path;
};

// With 3 given, an attachment goes back at 3 + 1 = 4, while embedded parts and plain bodies stay
// at 3; after_part counts from the part's own 5 and gives 6. Rows that differ only in content show
// where the file is probed, and rows with an .mht name show where the name or decode_mht decides
// instead.
const Case cases[] = {
    {"attachment that is a message goes one level deeper", Step::attachment, "m.eml", "",
     &message_text, 1, 0, true, 4, 0, false},
    {"attachment of plain text stays", Step::attachment, "t.txt", "", &plain_text, 1, 0, false, 0,
     0, false},
    {"attachment with an MHT file name is never probed", Step::attachment, "m.mht", "",
     &message_text, 0, 0, false, 0, 0, false},
    {"attachment with an MHT name is never probed", Step::attachment, "m.eml", "x.mht",
     &message_text, 0, 0, false, 0, 0, false},
    {"saved embedded message at the same level, whatever it holds", Step::embedded_message,
     "inner.eml", "", &plain_text, 1, 0, true, 3, 0, true},
    {"saved embedded container at the same level", Step::embedded_multipart, "inner.bin", "",
     &plain_text, 1, 0, true, 3, 0, true},
    {"saved MHT archive was unpacked by the dispatch", Step::embedded_message, "a.mht", "",
     &message_text, 1, 0, false, 0, 0, true},
    {"saved MHT archive with MHT decoding off", Step::embedded_multipart, "a.mht", "",
     &message_text, 0, 0, true, 3, 0, true},
    {"plain body that is a message, same level", Step::plain_body, "body.txt", "", &message_text, 1,
     0, true, 3, 0, false},
    {"plain body that is a message, with the qmail-bounce check", Step::plain_body, "body.txt", "",
     &message_text, 1, 2, true, 3, 2, false},
    {"plain body of text stays", Step::plain_body, "body.txt", "", &plain_text, 1, 2, false, 0, 0,
     false},
    {"plain body with an MHT name stays", Step::plain_body, "body.mht", "", &message_text, 0, 0,
     false, 0, 0, false},
    {"part with an MHT name one level below its own", Step::part, "a.mht", "", &plain_text, 1, 0,
     true, 6, 0, false},
    {"part with an MHT name and MHT decoding off", Step::part, "a.mht", "", &message_text, 0, 0,
     false, 0, 0, false},
    {"part that is a message is no MHT archive", Step::part, "m.eml", "", &message_text, 1, 0,
     false, 0, 0, false},
};

TEST(FollowUps, saved_files_go_back_to_the_driver_by_their_kind) {
  base::set_log_output(base::log_stderr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string path = (dir / c.filename).string();
    // The file must exist before the follow-up runs, since some of the steps decide by its
    // content.
    write_file(path, *c.content);
    // A new run for each row keeps settings and header state from carrying over to the next.
    auto run = std::make_unique<unpack::Run>();
    run->settings.decode_mht = c.decode_mht;
    run->settings.qmail_bounce = c.qmail_bounce;
    Recorder driver(*run);
    unpack::FollowUps follow(*run, driver);
    output::NamelessFiles list;
    auto h = part(c.filename, c.name);
    // Differs from the 3 passed below, so a level taken from the wrong source shows up in the
    // result.
    h->current_recursion_level = 5;
    const std::string d = dir.str();
    switch (c.step) {
      case Step::attachment:
        follow.after_attachment(d.c_str(), h.get(), 3, &list);
        break;
      case Step::embedded_message:
        follow.after_embedded(unpack::Embedded::message, d.c_str(), h.get(), 3, &list);
        break;
      case Step::embedded_multipart:
        follow.after_embedded(unpack::Embedded::multipart, d.c_str(), h.get(), 3, &list);
        break;
      case Step::plain_body:
        follow.after_plain_body(d.c_str(), h.get(), 3, &list);
        break;
      case Step::part:
        // Takes no level argument: the part's own level is the only source here.
        follow.after_part(d.c_str(), h.get(), &list);
        break;
    }
    // Has to be an ASSERT, because calls[0] is read below. When it fails it leaves the whole test,
    // so the remaining rows are not run.
    ASSERT_EQ(driver.calls.size(), c.want_call ? 1u : 0u);
    if (c.want_call) {
      const Call& call = driver.calls[0];
      EXPECT_FALSE(call.new_run);
      EXPECT_EQ(call.path, path);
      EXPECT_EQ(call.level, c.want_level);
      // Compares addresses: the driver must get the caller's own list, not another one.
      EXPECT_EQ(call.list, &list);
      EXPECT_EQ(call.message_check, c.want_message_check);
    }
    // Checked for every row: where qmail_bounce is 2 the driver sees 2 during the call, and the
    // state is back at 0 afterwards.
    EXPECT_EQ(run->header_state.message_check, 0);
    EXPECT_EQ(std::string(h->filename.data()), c.want_filename_is_path ? path : c.filename);
  }
}

// A double-CR file is probed like a plain body, but a message goes through the other re-entry, at
// the level given (2) and with the driver's result returned. Plain text gives 0 and no call.
TEST(FollowUps, double_cr_file_that_is_a_message_is_a_new_run) {
  struct DoubleCrCase {
    const std::string* content;
    int want_result;
    bool want_call;
  };
  for (const DoubleCrCase& c :
       {DoubleCrCase{&message_text, 7, true}, DoubleCrCase{&plain_text, 0, false}}) {
    SCOPED_TRACE(*c.content);
    ScratchDir dir;
    const std::string path = (dir / "doubleCR.1").string();
    write_file(path, *c.content);
    auto run = std::make_unique<unpack::Run>();
    Recorder driver(*run);
    auto h = part("keep-me");
    // The temporary FollowUps lives until the end of this statement, which covers the whole call;
    // the run and the recorder outlive it.
    EXPECT_EQ(unpack::FollowUps(*run, driver)
                  .after_double_cr_file(path.c_str(), dir.str().c_str(), h.get(), 2),
              c.want_result);
    ASSERT_EQ(driver.calls.size(), c.want_call ? 1u : 0u);
    if (c.want_call) {
      EXPECT_TRUE(driver.calls[0].new_run);
      EXPECT_EQ(driver.calls[0].path, path);
      EXPECT_EQ(driver.calls[0].level, 2);
    }
    // Holds with and without a call: the headers passed in belong to another part, whose file name
    // must survive.
    EXPECT_STREQ(h->filename.data(), "keep-me");
  }
}

}  // namespace
