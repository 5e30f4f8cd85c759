/*
 * Checks how the unpack settings take their values and hand them to the decoders, the header
 * reader and the name filter. Tables pair a setter call with the value it returns, the field it
 * changes, or the behaviour of a module run afterwards with those settings. Some tests build fresh
 * settings per row; others apply row after row to one object, so there the order of rows is part
 * of the test. Decoder output is seen either through a callback that appends to a shared list, or
 * through captured standard error, where the fixture sends the log.
 */
#include "unpack/settings.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "codecs/quoted_printable.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/encoded_words.h"
#include "mime/header_reader.h"
#include "output/name_filter.h"
#include "testing.h"
#include "unpack/follow_ups.h"
#include "unpack/run.h"

using namespace mailvex;

namespace {

using testing_support::capture_stderr;
using testing_support::ScratchDir;
using testing_support::write_file;

// Holds copies of both texts, so an entry can be compared after the decoder that reported it has
// returned and its buffers are gone.
struct Report {
  std::string file;
  std::string type;  // "(null)" when no content type was given
};
// Shared by the whole test program, because the callback is a plain function without a context
// argument and has no other place to store what it is told. Empty it before a run whose reports
// are to be counted.
std::vector<Report> reports;

// A null type is replaced by text before it is stored, since building a std::string from a null
// pointer is undefined. The tables can then tell "no type given" from an empty type.
int record_report(const char* file, const char* type) {
  reports.push_back({file, type != nullptr ? type : "(null)"});
  return 0;
}

// Serves as a recognisable address: tests store it and compare the pointer, and none of them runs
// a decoder while it is set.
int other_report(const char*, const char*) { return 0; }

// A uuencoded "hello world\n" named hello.txt.
const char* const uu_text = "begin 644 hello.txt\n,:&5L;&\\@=V]R;&0*\n`\nend\n";

using testing_support::put_le;
using testing_support::put_record;

// A TNEF container with one attachment, REPORT.DOC.
std::string tnef_container() {
  std::string s;
  put_le(s, 0x223E9F78, 4);
  put_le(s, 0, 2);
  put_record(s, 0x00069002, std::string(4, '\0'));
  // The length of 11 takes in the terminating NUL after the ten characters of the name; the
  // one-argument constructor would stop before it.
  put_record(s, 0x00018010, std::string("REPORT.DOC", 11));
  put_record(s, 0x0006800F, "twelve bytes");
  return s;
}

// Runs the uudecoder and the TNEF decoder once each over small inputs in a fresh directory, so
// that what they report shows the verbosity, content-type and callback settings they hold.
std::string decode_samples(unpack::Run& run) {
  ScratchDir dir;
  write_file(dir / "sample.uue", uu_text);
  write_file(dir / "winmail.dat", tnef_container());
  // Both decoders run inside one capture, so the returned text holds the log lines of the two
  // together.
  return capture_stderr([&] {
    std::array<char, 129> name{};
    mime::LineEnds line_ends;
    auto bounds = std::make_unique<mime::BoundaryStack>();
    // The uudecoder runs first, so hello.txt is reported before REPORT.DOC. The expected lists in
    // the tests that use these samples depend on that order.
    formats::uudecode(run.settings.uudecode, nullptr, line_ends, mime::default_reader_options,
                      *bounds, run.output_dir, dir.str().c_str(), (dir / "sample.uue").c_str(),
                      name.data(), static_cast<int>(name.size()), 1, run.manifest,
                      run.settings.name_filter, unpack::uudecode_naming(run));
    formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, run.output_dir, dir.str().c_str(),
                              (dir / "winmail.dat").c_str(), run.manifest,
                              run.settings.name_filter);
  });
}

// The TNEF decoder with the run's settings, on a file that is not there.
int unpack_missing_tnef_file(unpack::Run& run) {
  // The missing file makes the decode switch visible in the result: with TNEF decoding on, the
  // attempt to read gives -1, and with it off the call gives 0 without minding the file.
  return formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, run.output_dir, "/tmp",
                                   "/nonexistent-mailvex-dir/winmail.dat", run.manifest,
                                   run.settings.name_filter);
}

// A run of its own for one case; a Run is too large for the stack of a test.
std::unique_ptr<unpack::Run> make_run() { return std::make_unique<unpack::Run>(); }

// The default of every engine field and of the naming and name-filter options.
void expect_defaults(const unpack::Settings& g) {
  // The report callback is left out on purpose: a reset keeps it, so new and reset settings differ
  // there and the calling tests check it themselves.
  EXPECT_EQ(g.debug, 0);
  EXPECT_EQ(g.verbosity, 0);
  EXPECT_EQ(g.quiet, 0);
  EXPECT_EQ(g.verbose_contenttype, 0);
  EXPECT_EQ(g.verbose_oldstyle, 0);
  EXPECT_EQ(g.recursion_max, 20);
  EXPECT_EQ(g.decode_tnef, 1);
  EXPECT_EQ(g.decode_ole, 1);
  EXPECT_EQ(g.decode_uudecode, 1);
  EXPECT_EQ(g.decode_base64, 1);
  EXPECT_EQ(g.decode_qp, 1);
  EXPECT_EQ(g.decode_mht, 1);
  EXPECT_EQ(g.qmail_bounce, 0);
  EXPECT_STREQ(g.blankfileprefix.data(), "textfile");
  EXPECT_EQ(g.blankfileprefix_set, 0);
  EXPECT_EQ(g.dump_headers, 0);
  EXPECT_STREQ(g.headersname.data(), "_headers_");
  EXPECT_EQ(g.no_nameless, 0);
  EXPECT_EQ(g.unique_names, 0);
  EXPECT_EQ(g.rename_method, 1);
  EXPECT_EQ(g.mailbox_format, 0);
  EXPECT_EQ(g.name_by_type, 0);
  EXPECT_EQ(g.strict, 0);
  EXPECT_EQ(g.name_filter.debug, 0);
  EXPECT_EQ(g.name_filter.verbose, 0);
  EXPECT_EQ(g.name_filter.paranoid, 0);
  // The naming options hold their own copies of some values above, such as rename_method, so a
  // default has to be right in both places.
  EXPECT_EQ(g.naming.debug, 0);
  EXPECT_EQ(g.naming.quiet, 0);
  EXPECT_EQ(g.naming.unique_names, 0);
  EXPECT_EQ(g.naming.rename_method, 1);
  EXPECT_EQ(g.naming.qmail_bounce, 0);
}

// Every case builds its own Settings or Run; only the log sink, which belongs to the process, is
// set here.
class Settings : public ::testing::Test {
 protected:
  // The list of reports outlives a single test, so leftovers from the one before are dropped here.
  // The log has to go to standard error, or capture_stderr would return nothing for the tests that
  // search it.
  void SetUp() override {
    reports.clear();
    base::set_log_output(base::log_stderr);
  }
};

TEST_F(Settings, new_settings_hold_every_default) {
  const unpack::Settings g;
  expect_defaults(g);
  EXPECT_EQ(g.report_fn, nullptr);
  EXPECT_EQ(g.uudecode.report_fn, nullptr);
  EXPECT_EQ(g.tnef.report_fn, nullptr);
}

TEST_F(Settings, reset_gives_every_field_its_default_but_keeps_the_callback) {
  unpack::Settings g;
  g.set_debug(3);
  g.set_quiet(2);
  g.set_verbose_oldstyle(4);
  g.set_verbose_contenttype(5);
  g.set_report_callback(other_report);
  g.set_recursion_max(7);
  g.set_decode_tnef(0);
  g.set_decode_ole(0);
  g.set_decode_uudecode(0);
  g.set_decode_base64(0);
  g.set_decode_quoted_printable(0);
  g.set_decode_mht(0);
  g.set_qmail_bounce(1);
  g.set_blankfileprefix("pfx");
  g.set_dumpheaders(1);
  g.set_headersname("hdr");
  g.set_no_nameless(1);
  g.set_unique_names(1);
  g.set_mailbox_format(1);
  g.set_name_by_type(1);
  g.set_strict(1);
  g.set_paranoid_names(1);
  // These three are assigned directly, after the last setter, so no setter can overwrite them
  // before the reset has to restore them.
  g.rename_method = 3;
  g.naming.rename_method = 3;
  g.naming.debug = 3;

  g.reset();
  expect_defaults(g);
  // This looks at the pointer in the settings themselves. The copies inside the decoder options do
  // not both share its fate; the table of decoder options further down has a row for them.
  EXPECT_EQ(g.report_fn, &other_report);
}

TEST_F(Settings, reset_resets_the_other_modules) {
  unpack::Settings g;
  // The default is read from a new object instead of being written out, and the setter below gets
  // its logical opposite. The value therefore surely differs before the reset, whichever default
  // the header module has.
  const int doublecr_default = g.header.double_cr_save;
  g.set_paranoid_names(1);
  g.set_decode_quoted_printable(0);
  g.set_decode_uudecode(0);
  g.set_verbose_contenttype(1);
  g.set_decode_doublecr(!doublecr_default);
  g.reset();

  // From here on the modules are run, not just their fields read. If the paranoid option had
  // survived the reset, the blank would come back as an underscore.
  char name[] = "my file.txt";
  output::clean_name(g.name_filter, name, sizeof name);
  EXPECT_STREQ(name, "my file.txt");
  char line[] = "a=41\n";
  // Decoding turns the five characters "a=41\n" into the three of "aA\n", because =41 is the
  // letter A. A result of 5 would mean that decoding was still switched off.
  EXPECT_EQ(codecs::decode_qp_line(line, g.qp), 3);
  EXPECT_EQ(formats::is_uuencode_begin_line(g.uudecode, "begin 644 a.txt\n"), 1);
  EXPECT_EQ(g.header.verbose_contenttype, 0);
  EXPECT_EQ(g.header.double_cr_save, doublecr_default);
}

TEST_F(Settings, setters_store_their_value_and_give_their_result) {
  using S = unpack::Settings;
  // The returned value and the stored value are listed separately because setters differ:
  // set_debug(3) returns 3, while set_verbose(4) returns 0 and stores 4.
  struct Case {
    const char* name;
    std::function<int(S&)> set;
    int want_result;
    std::function<int(const S&)> field;
    int want_field;
  };
  // The old-style row packs two fields into one number: verbose_oldstyle 5 and verbosity 5 give 5
  // * 10 + 5 = 55, so it fails if either was not written. The recursion rows show the cap from
  // both sides: 500 is kept, and 100000 is both stored and returned as 500.
  const Case cases[] = {
      {"debug", [](S& s) { return s.set_debug(3); }, 3, [](const S& g) { return g.debug; }, 3},
      {"verbose", [](S& s) { return s.set_verbose(4); }, 0, [](const S& g) { return g.verbosity; },
       4},
      {"verbose_oldstyle", [](S& s) { return s.set_verbose_oldstyle(5); }, 5,
       [](const S& g) { return g.verbose_oldstyle * 10 + g.verbosity; }, 55},
      {"verbose_contenttype", [](S& s) { return s.set_verbose_contenttype(6); }, 6,
       [](const S& g) { return g.verbose_contenttype; }, 6},
      {"report_callback", [](S& s) { return s.set_report_callback(other_report); }, 0,
       [](const S& g) { return g.report_fn == &other_report ? 1 : 0; }, 1},
      {"recursion_max", [](S& s) { return s.set_recursion_max(7); }, 7,
       [](const S& g) { return g.recursion_max; }, 7},
      {"recursion_max at the cap", [](S& s) { return s.set_recursion_max(500); }, 500,
       [](const S& g) { return g.recursion_max; }, 500},
      {"recursion_max past the cap", [](S& s) { return s.set_recursion_max(100000); }, 500,
       [](const S& g) { return g.recursion_max; }, 500},
      {"decode_tnef", [](S& s) { return s.set_decode_tnef(0); }, 0,
       [](const S& g) { return g.decode_tnef; }, 0},
      {"decode_ole", [](S& s) { return s.set_decode_ole(0); }, 0,
       [](const S& g) { return g.decode_ole; }, 0},
      {"decode_uudecode", [](S& s) { return s.set_decode_uudecode(0); }, 0,
       [](const S& g) { return g.decode_uudecode; }, 0},
      {"decode_base64", [](S& s) { return s.set_decode_base64(0); }, 0,
       [](const S& g) { return g.decode_base64; }, 0},
      {"decode_qp", [](S& s) { return s.set_decode_quoted_printable(0); }, 0,
       [](const S& g) { return g.decode_qp; }, 0},
      {"decode_mht", [](S& s) { return s.set_decode_mht(0); }, 0,
       [](const S& g) { return g.decode_mht; }, 0},
      {"qmail_bounce", [](S& s) { return s.set_qmail_bounce(2); }, 2,
       [](const S& g) { return g.qmail_bounce; }, 2},
      {"blankfileprefix", [](S& s) { return s.set_blankfileprefix("pfx"); }, 0,
       [](const S& g) {
         // A wrong text gives -1, which can't be mistaken for the flag value of 1 that the row
         // expects.
         return std::strcmp(g.blankfileprefix.data(), "pfx") == 0 ? g.blankfileprefix_set : -1;
       },
       1},
      {"dumpheaders", [](S& s) { return s.set_dumpheaders(2); }, 0,
       [](const S& g) { return g.dump_headers; }, 2},
      {"headersname", [](S& s) { return s.set_headersname("hdr.txt"); }, 0,
       [](const S& g) { return std::strcmp(g.headersname.data(), "hdr.txt") == 0 ? 1 : 0; }, 1},
      {"no_nameless", [](S& s) { return s.set_no_nameless(2); }, 0,
       [](const S& g) { return g.no_nameless; }, 2},
      {"unique_names", [](S& s) { return s.set_unique_names(2); }, 0,
       [](const S& g) { return g.unique_names; }, 2},
      {"paranoid", [](S& s) { return s.set_paranoid_names(2); }, 2,
       [](const S& g) { return g.name_filter.paranoid; }, 2},
      {"mailbox", [](S& s) { return s.set_mailbox_format(2); }, 0,
       [](const S& g) { return g.mailbox_format; }, 2},
      {"name_by_type", [](S& s) { return s.set_name_by_type(2); }, 2,
       [](const S& g) { return g.name_by_type; }, 2},
      {"strict", [](S& s) { return s.set_strict(1); }, 1, [](const S& g) { return g.strict; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpack::Settings g;
    EXPECT_EQ(c.set(g), c.want_result);
    // Calling an empty std::function throws, so the field is read only where a row supplies a
    // reader.
    if (c.field) {
      EXPECT_EQ(c.field(g), c.want_field);
    }
  }
}

TEST_F(Settings, doublecr_setter_gives_what_the_header_module_holds) {
  unpack::Settings g;
  // Going to 0, to 1 and back on one object catches a setter that can only switch on, and one that
  // returns the value held before the call.
  for (int flag : {0, 1, 0}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(g.set_decode_doublecr(flag), flag);
    EXPECT_EQ(g.header.double_cr_save, flag);
  }
}

// What the setters write into the options of the embedded decoders: debug also sets the TNEF
// verbosity, quiet zeroes debug and verbosity, and a reset keeps only the uudecoder's callback.
TEST_F(Settings, setters_write_the_options_of_the_embedded_decoders) {
  // Writes both sets of options as one line, so a failed row shows every value side by side. For
  // example, set_debug(3) on new settings gives "uu 3 0 0 1 0 - | tnef 3 3 0 1 -".
  auto options = [](const unpack::Settings& g) {
    const formats::UudecodeOptions& u = g.uudecode;
    const formats::TnefOptions& t = g.tnef;
    // Stands in for the pointer with a fixed letter, since an address can't be written into a
    // table: "-" for none, "o" for other_report and "?" for a pointer that no row expects.
    auto fn = [](output::ReportFn f) {
      return f == nullptr ? "-" : f == &other_report ? "o" : "?";
    };
    return "uu " + std::to_string(u.debug) + " " + std::to_string(u.verbosity) + " " +
           std::to_string(u.verbose_contenttype) + " " + std::to_string(u.decode) + " " +
           std::to_string(u.double_cr_mode) + " " + fn(u.report_fn) + " | tnef " +
           std::to_string(t.debug) + " " + std::to_string(t.verbosity) + " " +
           std::to_string(t.verbose_contenttype) + " " + std::to_string(t.decode) + " " +
           fn(t.report_fn);
  };
  using S = unpack::Settings;
  struct Case {
    const char* name;
    std::function<void(S&)> set;
    std::string want;  // debug verbosity contenttype decode [double-CR] callback
  };
  const Case cases[] = {
      {"defaults", [](S&) {}, "uu 0 0 0 1 0 - | tnef 0 0 0 1 -"},
      {"debug", [](S& g) { g.set_debug(3); }, "uu 3 0 0 1 0 - | tnef 3 3 0 1 -"},
      {"verbose", [](S& g) { g.set_verbose(4); }, "uu 0 4 0 1 0 - | tnef 0 4 0 1 -"},
      {"verbose then debug",
       [](S& g) {
         g.set_verbose(4);
         // Even a debug value of 0 is written to the TNEF verbosity, so the 4 set just before is
         // lost there, while the uudecoder keeps its 4.
         g.set_debug(0);
       },
       "uu 0 4 0 1 0 - | tnef 0 0 0 1 -"},
      {"debug then verbose",
       [](S& g) {
         g.set_debug(3);
         // In this order the verbosity is what remains: the TNEF decoder has debug 3 but verbosity
         // 0, because the later call replaced the 3 that debug had put there.
         g.set_verbose(0);
       },
       "uu 3 0 0 1 0 - | tnef 3 0 0 1 -"},
      {"quiet",
       [](S& g) {
         g.set_debug(3);
         g.set_verbose(4);
         // Quiet has to come last in this row, as a debug or verbose call after it would raise the
         // values again.
         g.set_quiet(1);
       },
       "uu 0 0 0 1 0 - | tnef 0 0 0 1 -"},
      {"old style", [](S& g) { g.set_verbose_oldstyle(5); }, "uu 0 5 0 1 0 - | tnef 0 5 0 1 -"},
      {"content types", [](S& g) { g.set_verbose_contenttype(6); },
       "uu 0 0 6 1 0 - | tnef 0 0 6 1 -"},
      {"no uudecode", [](S& g) { g.set_decode_uudecode(0); }, "uu 0 0 0 0 0 - | tnef 0 0 0 1 -"},
      {"no tnef", [](S& g) { g.set_decode_tnef(0); }, "uu 0 0 0 1 0 - | tnef 0 0 0 0 -"},
      {"callback", [](S& g) { g.set_report_callback(other_report); },
       "uu 0 0 0 1 0 o | tnef 0 0 0 1 o"},
      {"reset after the callback",
       [](S& g) {
         g.set_report_callback(other_report);
         g.set_debug(3);
         g.reset();
       },
       "uu 0 0 0 1 0 o | tnef 0 0 0 1 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpack::Settings g;
    c.set(g);
    EXPECT_EQ(options(g), c.want);
  }
}

TEST_F(Settings, switches_reach_their_modules) {
  using Run = unpack::Run;
  // The setter is called with 1 or 0, and the probe then turns the outcome into text. Most probes
  // run the module itself; the last two read the field that the header reader holds.
  struct Case {
    const char* name;
    std::function<void(Run&, int)> set;
    std::function<std::string(Run&)> probe;
    std::string when_on;
    std::string when_off;
  };
  const Case cases[] = {
      {"quoted-printable", [](Run& run, int f) { run.settings.set_decode_quoted_printable(f); },
       [](Run& run) {
         char line[] = "a=41\n";
         const int n = codecs::decode_qp_line(line, run.settings.qp);
         // The string is built from the returned length, so a wrong length shows up as well as
         // wrong characters.
         return std::string(line, static_cast<std::size_t>(n));
       },
       "aA\n", "a=41\n"},
      {"paranoid", [](Run& run, int f) { run.settings.set_paranoid_names(f); },
       [](Run& run) {
         char name[] = "my file (1).txt";
         output::clean_name(run.settings.name_filter, name, sizeof name);
         return std::string(name);
       },
       "my_file__1_.txt", "my file (1).txt"},
      {"uudecode", [](Run& run, int f) { run.settings.set_decode_uudecode(f); },
       [](Run& run) {
         return std::to_string(
             formats::is_uuencode_begin_line(run.settings.uudecode, "begin 644 a.txt\n"));
       },
       "1", "0"},
      {"tnef", [](Run& run, int f) { run.settings.set_decode_tnef(f); },
       [](Run& run) {
         int r = 0;
         // The captured text is dropped. Only the result counts here, and it comes out through r
         // because capture_stderr returns the log.
         capture_stderr([&] { r = unpack_missing_tnef_file(run); });
         return std::to_string(r);
       },
       "-1", "0"},
      {"verbose-contenttype", [](Run& run, int f) { run.settings.set_verbose_contenttype(f); },
       [](Run& run) { return std::to_string(run.settings.header.verbose_contenttype); }, "1", "0"},
      {"doublecr", [](Run& run, int f) { run.settings.set_decode_doublecr(f); },
       [](Run& run) { return std::to_string(run.settings.header.double_cr_save); }, "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = make_run();
    c.set(*run, 1);
    EXPECT_EQ(c.probe(*run), c.when_on);
    c.set(*run, 0);
    EXPECT_EQ(c.probe(*run), c.when_off);
    // Switching on a second time shows that the module follows the current value and has not held
    // on to an earlier one.
    c.set(*run, 1);
    EXPECT_EQ(c.probe(*run), c.when_on);
  }
}

// Which modules printed debug lines while each did a little work with the run's settings.
std::vector<std::string> modules_debugging(unpack::Run& run) {
  struct Probe {
    const char* module;
    const char* marker;
    std::function<void()> work;
  };
  // Names are collected in the order of this table, so the full list in the debug test must name
  // the modules in the same order.
  const Probe probes[] = {
      {"headers", "MIMEH_are_headers_RFC822:DEBUG:",
       [&] { mime::count_message_markers("Subject: x\nFrom: y\n", run.settings.header); }},
      {"filter", "FNFILTER_filter:DEBUG:",
       [&] {
         char name[] = "a.txt";
         output::clean_name(run.settings.name_filter, name, sizeof name);
       }},
      {"words", "MDECODE_decode_ISO:DEBUG:",
       [&] {
         char text[] = "=?x?Q?a?=";
         mime::decode_encoded_words(text, static_cast<int>(std::strlen(text)), run.settings.words);
       }},
      {"uuencode", "UUENCODE_is_uuencode_header:DEBUG:",
       [&] { formats::is_uuencode_begin_line(run.settings.uudecode, "begin 644 a.txt\n"); }},
      {"tnef", "TNEF_main:DEBUG:", [&] { unpack_missing_tnef_file(run); }},
  };
  std::vector<std::string> on;
  for (const auto& p : probes) {
    // A marker at the very start of the log has position 0, so the result is compared with npos
    // and not used as a truth value.
    if (capture_stderr(p.work).find(p.marker) != std::string::npos) on.push_back(p.module);
  }
  return on;
}

// The options of one run, given one after another.
TEST_F(Settings, debug_reaches_every_module_and_quiet_silences_them) {
  const std::vector<std::string> all = {"headers", "filter", "words", "uuencode", "tnef"};
  const std::vector<std::string> none;
  const auto run = make_run();
  unpack::Settings& g = run->settings;
  // Checked before anything is set, so that debug lines seen later can only come from the option.
  EXPECT_EQ(modules_debugging(*run), none);
  EXPECT_EQ(g.set_debug(1), 1);
  EXPECT_EQ(modules_debugging(*run), all);
  EXPECT_EQ(g.set_quiet(1), 1);
  EXPECT_EQ(g.debug, 0);
  EXPECT_EQ(modules_debugging(*run), none);
  // The later option decides: debug given after quiet makes all five modules print again, although
  // quiet was never taken back.
  g.set_debug(1);
  EXPECT_EQ(modules_debugging(*run), all);
  g.set_debug(0);
  EXPECT_EQ(modules_debugging(*run), none);
}

// The options of one run, given one after another.
TEST_F(Settings, verbosity_and_callback_reach_the_embedded_decoders) {
  using S = unpack::Settings;
  struct Step {
    const char* name;
    std::function<void(S&)> apply;
    std::vector<std::string> want;  // "file|type" per report, files without their directory
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare file name is returned
  // whole.
  auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  // Each step builds on the ones before it. Content types are switched on once in the third step,
  // and the types still appear after quiet and verbose have followed, so quiet silences the
  // reports without clearing that option.
  const Step steps[] = {
      {"silent by default", [](S&) {}, {}},
      {"verbose", [](S& g) { g.set_verbose(1); }, {"hello.txt|(null)", "REPORT.DOC|(null)"}},
      {"content types",
       [](S& g) { g.set_verbose_contenttype(1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
      {"quiet", [](S& g) { g.set_quiet(1); }, {}},
      {"verbose after quiet",
       [](S& g) { g.set_verbose(1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
      {"verbose 0", [](S& g) { g.set_verbose(0); }, {}},
      {"old style",
       [](S& g) { g.set_verbose_oldstyle(1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
  };
  const auto run = make_run();
  run->settings.set_report_callback(record_report);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.apply(run->settings);
    // Emptied after the setter and right before decoding, so the comparison sees the reports of
    // this step alone.
    reports.clear();
    decode_samples(*run);
    std::vector<std::string> got;
    for (const auto& r : reports) got.push_back(base(r.file) + "|" + r.type);
    EXPECT_EQ(got, s.want);
  }
  EXPECT_EQ(run->settings.quiet, 1);  // verbose does not lift quiet
}

TEST_F(Settings, without_a_callback_the_embedded_decoders_log_their_own_lines) {
  const auto run = make_run();
  run->settings.set_report_callback(record_report);
  // Setting a callback first and then null shows that null really removes it from both decoders;
  // had either kept the old pointer, the list of reports would not stay empty.
  run->settings.set_report_callback(nullptr);
  run->settings.set_verbose(1);
  const std::string log = decode_samples(*run);
  EXPECT_TRUE(reports.empty());
  // The start and the end of the line are searched for separately, so the test does not depend on
  // what is printed between them.
  EXPECT_NE(log.find("Decoded: "), std::string::npos) << log;
  EXPECT_NE(log.find("hello.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Decoding: REPORT.DOC\n"), std::string::npos) << log;
}

TEST_F(Settings, texts_are_cut_to_1022_characters) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  // The lengths lie on both sides of the limit: 1022 characters are kept whole, while 1023 lose
  // their last one, the z.
  const Case cases[] = {{0, 0}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'p');
    // back() on an empty string is undefined, hence the test for the row of length 0.
    if (!text.empty()) text.back() = 'z';  // shows which end was cut
    unpack::Settings g;
    EXPECT_EQ(g.set_blankfileprefix(text.c_str()), 0);
    EXPECT_EQ(g.set_headersname(text.c_str()), 0);
    EXPECT_EQ(std::string(g.blankfileprefix.data()), text.substr(0, c.kept));
    EXPECT_EQ(std::string(g.headersname.data()), text.substr(0, c.kept));
    // The flag records that a prefix was given, not that it has any text, so it is 1 for the empty
    // prefix too.
    EXPECT_EQ(g.blankfileprefix_set, 1);
  }
}

// The name filter's options get exactly what the debug, verbosity, quiet and paranoid options
// write, in the order they are given.
TEST(NameFilterSettings, follow_the_options_in_order) {
  struct Step {
    const char* name;
    std::function<void(unpack::Settings&)> apply;
    int debug;
    int verbose;
    int paranoid;
  };
  // The expected numbers add up from row to row. After debug 2, verbose 3 and paranoid 1, quiet
  // brings the first two to 0 but leaves paranoid at 1; the old-style option then raises verbose
  // to 4 even though quiet was given.
  const Step steps[] = {
      {"defaults", [](unpack::Settings&) {}, 0, 0, 0},
      {"debug 2", [](unpack::Settings& s) { s.set_debug(2); }, 2, 0, 0},
      {"verbose 3", [](unpack::Settings& s) { s.set_verbose(3); }, 2, 3, 0},
      {"paranoid", [](unpack::Settings& s) { s.set_paranoid_names(1); }, 2, 3, 1},
      {"quiet", [](unpack::Settings& s) { s.set_quiet(1); }, 0, 0, 1},
      {"old style 4", [](unpack::Settings& s) { s.set_verbose_oldstyle(4); }, 0, 4, 1},
      {"not paranoid", [](unpack::Settings& s) { s.set_paranoid_names(0); }, 0, 4, 0},
      {"content type", [](unpack::Settings& s) { s.set_verbose_contenttype(1); }, 0, 4, 0},
  };
  unpack::Settings settings;  // one run's settings, given one after another
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(settings);
    EXPECT_EQ(settings.name_filter.debug, step.debug);
    EXPECT_EQ(settings.name_filter.verbose, step.verbose);
    EXPECT_EQ(settings.name_filter.paranoid, step.paranoid);
  }
}

}  // namespace
