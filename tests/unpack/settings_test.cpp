#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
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
#include "unpack/run.h"

using namespace mailvex;

namespace {

unpack::Run test_run;  // the run the cases of this file share

using testing_support::capture_stderr;
using testing_support::ScratchDir;
using testing_support::write_file;

struct Report {
  std::string file;
  std::string type;  // "(null)" when no content type was given
};
std::vector<Report> reports;

int record_report(const char* file, const char* type) {
  reports.push_back({file, type != nullptr ? type : "(null)"});
  return 0;
}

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
  put_record(s, 0x00018010, std::string("REPORT.DOC", 11));
  put_record(s, 0x0006800F, "twelve bytes");
  return s;
}

// Runs the uudecoder and the TNEF decoder once each over small inputs in a fresh directory, so
// that what they report shows the verbosity, content-type and callback settings they hold.
std::string decode_samples() {
  ScratchDir dir;
  write_file(dir / "sample.uue", uu_text);
  write_file(dir / "winmail.dat", tnef_container());
  return capture_stderr([&] {
    std::array<char, 129> name{};
    mime::LineEnds line_ends;
    auto bounds = std::make_unique<mime::BoundaryStack>();
    formats::uudecode(test_run.settings.uudecode, nullptr, line_ends, mime::default_reader_options,
                      *bounds, test_run.output_dir, dir.str().c_str(), (dir / "sample.uue").c_str(),
                      name.data(), static_cast<int>(name.size()), 1, test_run.manifest,
                      test_run.settings.name_filter);
    formats::unpack_tnef_file(test_run.settings.tnef, test_run.tnef_names, test_run.output_dir,
                              dir.str().c_str(), (dir / "winmail.dat").c_str(), test_run.manifest,
                              test_run.settings.name_filter);
  });
}

// The TNEF decoder with the run's settings, on a file that is not there.
int unpack_missing_tnef_file() {
  return formats::unpack_tnef_file(test_run.settings.tnef, test_run.tnef_names, test_run.output_dir,
                                   "/tmp", "/nonexistent-mailvex-dir/winmail.dat",
                                   test_run.manifest, test_run.settings.name_filter);
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    unpack::set_report_callback(test_run.settings, nullptr);
    unpack::init_settings(test_run.settings);
    base::set_log_output(base::log_stderr);
  }
  void TearDown() override {
    unpack::set_report_callback(test_run.settings, nullptr);
    unpack::init_settings(test_run.settings);
  }
};

TEST_F(Settings, init_gives_every_field_its_default_but_keeps_the_callback) {
  unpack::set_debug(test_run.settings, 3);
  unpack::set_quiet(test_run.settings, 2);
  unpack::set_verbose_oldstyle(test_run.settings, 4);
  unpack::set_verbose_contenttype(test_run.settings, 5);
  unpack::set_report_callback(test_run.settings, other_report);
  unpack::set_recursion_max(test_run.settings, 7);
  unpack::set_decode_tnef(test_run.settings, 0);
  unpack::set_decode_ole(test_run.settings, 0);
  unpack::set_decode_uudecode(test_run.settings, 0);
  unpack::set_decode_base64(test_run.settings, 0);
  unpack::set_decode_quoted_printable(test_run.settings, 0);
  unpack::set_decode_mht(test_run.settings, 0);
  unpack::set_qmail_bounce(test_run.settings, 1);
  unpack::set_blankfileprefix(test_run.settings, "pfx");
  unpack::set_dumpheaders(test_run.settings, 1);
  unpack::set_headersname(test_run.settings, "hdr");
  unpack::set_no_nameless(test_run.settings, 1);
  unpack::set_unique_names(test_run.settings, 1);
  unpack::set_mailbox_format(test_run.settings, 1);
  unpack::set_name_by_type(test_run.settings, 1);
  unpack::set_paranoid_names(test_run.settings, 1);
  test_run.settings.rename_method = 3;
  test_run.settings.naming.rename_method = 3;
  test_run.settings.naming.debug = 3;

  EXPECT_EQ(unpack::init_settings(test_run.settings), 0);
  const unpack::Settings& g = test_run.settings;
  EXPECT_EQ(g.debug, 0);
  EXPECT_EQ(g.verbosity, 0);
  EXPECT_EQ(g.quiet, 0);
  EXPECT_EQ(g.verbose_contenttype, 0);
  EXPECT_EQ(g.verbose_oldstyle, 0);
  EXPECT_EQ(g.report_fn, &other_report);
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
  EXPECT_EQ(g.name_filter.debug, 0);
  EXPECT_EQ(g.name_filter.verbose, 0);
  EXPECT_EQ(g.name_filter.paranoid, 0);
  EXPECT_EQ(g.naming.debug, 0);
  EXPECT_EQ(g.naming.quiet, 0);
  EXPECT_EQ(g.naming.unique_names, 0);
  EXPECT_EQ(g.naming.rename_method, 1);
  EXPECT_EQ(g.naming.qmail_bounce, 0);
}

TEST_F(Settings, init_resets_the_other_modules) {
  const int doublecr_default = test_run.settings.header.double_cr_save;
  unpack::set_paranoid_names(test_run.settings, 1);
  unpack::set_decode_quoted_printable(test_run.settings, 0);
  unpack::set_decode_uudecode(test_run.settings, 0);
  unpack::set_verbose_contenttype(test_run.settings, 1);
  unpack::set_decode_doublecr(test_run.settings, !doublecr_default);
  unpack::init_settings(test_run.settings);

  char name[] = "my file.txt";
  output::clean_name(test_run.settings.name_filter, name, sizeof name);
  EXPECT_STREQ(name, "my file.txt");
  char line[] = "a=41\n";
  EXPECT_EQ(codecs::decode_qp_line(line, test_run.settings.qp), 3);
  EXPECT_EQ(formats::is_uuencode_begin_line(test_run.settings.uudecode, "begin 644 a.txt\n"), 1);
  EXPECT_EQ(test_run.settings.header.verbose_contenttype, 0);
  EXPECT_EQ(test_run.settings.header.double_cr_save, doublecr_default);
}

TEST_F(Settings, setters_store_their_value_and_give_their_result) {
  unpack::Settings& g = test_run.settings;
  struct Case {
    const char* name;
    std::function<int()> set;
    int want_result;
    std::function<int()> field;
    int want_field;
  };
  const Case cases[] = {
      {"debug", [] { return unpack::set_debug(test_run.settings, 3); }, 3, [&] { return g.debug; },
       3},
      {"verbose", [] { return unpack::set_verbose(test_run.settings, 4); }, 0,
       [&] { return g.verbosity; }, 4},
      {"verbose_oldstyle", [] { return unpack::set_verbose_oldstyle(test_run.settings, 5); }, 5,
       [&] { return g.verbose_oldstyle * 10 + g.verbosity; }, 55},
      {"verbose_contenttype", [] { return unpack::set_verbose_contenttype(test_run.settings, 6); },
       6, [&] { return g.verbose_contenttype; }, 6},
      {"report_callback",
       [] { return unpack::set_report_callback(test_run.settings, other_report); }, 0,
       [&] { return g.report_fn == &other_report ? 1 : 0; }, 1},
      {"recursion_max", [] { return unpack::set_recursion_max(test_run.settings, 7); }, 7,
       [&] { return g.recursion_max; }, 7},
      {"decode_tnef", [] { return unpack::set_decode_tnef(test_run.settings, 0); }, 0,
       [&] { return g.decode_tnef; }, 0},
      {"decode_ole", [] { return unpack::set_decode_ole(test_run.settings, 0); }, 0,
       [&] { return g.decode_ole; }, 0},
      {"decode_uudecode", [] { return unpack::set_decode_uudecode(test_run.settings, 0); }, 0,
       [&] { return g.decode_uudecode; }, 0},
      {"decode_base64", [] { return unpack::set_decode_base64(test_run.settings, 0); }, 0,
       [&] { return g.decode_base64; }, 0},
      {"decode_qp", [] { return unpack::set_decode_quoted_printable(test_run.settings, 0); }, 0,
       [&] { return g.decode_qp; }, 0},
      {"decode_mht", [] { return unpack::set_decode_mht(test_run.settings, 0); }, 0,
       [&] { return g.decode_mht; }, 0},
      {"qmail_bounce", [] { return unpack::set_qmail_bounce(test_run.settings, 2); }, 2,
       [&] { return g.qmail_bounce; }, 2},
      {"blankfileprefix", [] { return unpack::set_blankfileprefix(test_run.settings, "pfx"); }, 0,
       [&] {
         return std::strcmp(g.blankfileprefix.data(), "pfx") == 0 ? g.blankfileprefix_set : -1;
       },
       1},
      {"dumpheaders", [] { return unpack::set_dumpheaders(test_run.settings, 2); }, 0,
       [&] { return g.dump_headers; }, 2},
      {"headersname", [] { return unpack::set_headersname(test_run.settings, "hdr.txt"); }, 0,
       [&] { return std::strcmp(g.headersname.data(), "hdr.txt") == 0 ? 1 : 0; }, 1},
      {"no_nameless", [] { return unpack::set_no_nameless(test_run.settings, 2); }, 0,
       [&] { return g.no_nameless; }, 2},
      {"unique_names", [] { return unpack::set_unique_names(test_run.settings, 2); }, 0,
       [&] { return g.unique_names; }, 2},
      {"paranoid", [] { return unpack::set_paranoid_names(test_run.settings, 2); }, 2,
       [&] { return g.name_filter.paranoid; }, 2},
      {"mailbox", [] { return unpack::set_mailbox_format(test_run.settings, 2); }, 0,
       [&] { return g.mailbox_format; }, 2},
      {"name_by_type", [] { return unpack::set_name_by_type(test_run.settings, 2); }, 2,
       [&] { return g.name_by_type; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpack::init_settings(test_run.settings);
    EXPECT_EQ(c.set(), c.want_result);
    if (c.field) {
      EXPECT_EQ(c.field(), c.want_field);
    }
  }
}

TEST_F(Settings, doublecr_setter_gives_what_the_header_module_holds) {
  for (int flag : {0, 1, 0}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(unpack::set_decode_doublecr(test_run.settings, flag), flag);
    EXPECT_EQ(test_run.settings.header.double_cr_save, flag);
  }
}

// What the setters write into the options of the embedded decoders: debug also sets the TNEF
// verbosity, quiet zeroes debug and verbosity, and a reset keeps only the uudecoder's callback.
TEST_F(Settings, setters_write_the_options_of_the_embedded_decoders) {
  auto options = [] {
    const formats::UudecodeOptions& u = test_run.settings.uudecode;
    const formats::TnefOptions& t = test_run.settings.tnef;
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
  unpack::Settings& g = test_run.settings;
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string want;  // debug verbosity contenttype decode [double-CR] callback
  };
  const Case cases[] = {
      {"defaults", [] {}, "uu 0 0 0 1 0 - | tnef 0 0 0 1 -"},
      {"debug", [&] { unpack::set_debug(g, 3); }, "uu 3 0 0 1 0 - | tnef 3 3 0 1 -"},
      {"verbose", [&] { unpack::set_verbose(g, 4); }, "uu 0 4 0 1 0 - | tnef 0 4 0 1 -"},
      {"verbose then debug",
       [&] {
         unpack::set_verbose(g, 4);
         unpack::set_debug(g, 0);
       },
       "uu 0 4 0 1 0 - | tnef 0 0 0 1 -"},
      {"debug then verbose",
       [&] {
         unpack::set_debug(g, 3);
         unpack::set_verbose(g, 0);
       },
       "uu 3 0 0 1 0 - | tnef 3 0 0 1 -"},
      {"quiet",
       [&] {
         unpack::set_debug(g, 3);
         unpack::set_verbose(g, 4);
         unpack::set_quiet(g, 1);
       },
       "uu 0 0 0 1 0 - | tnef 0 0 0 1 -"},
      {"old style", [&] { unpack::set_verbose_oldstyle(g, 5); }, "uu 0 5 0 1 0 - | tnef 0 5 0 1 -"},
      {"content types", [&] { unpack::set_verbose_contenttype(g, 6); },
       "uu 0 0 6 1 0 - | tnef 0 0 6 1 -"},
      {"no uudecode", [&] { unpack::set_decode_uudecode(g, 0); },
       "uu 0 0 0 0 0 - | tnef 0 0 0 1 -"},
      {"no tnef", [&] { unpack::set_decode_tnef(g, 0); }, "uu 0 0 0 1 0 - | tnef 0 0 0 0 -"},
      {"callback", [&] { unpack::set_report_callback(g, other_report); },
       "uu 0 0 0 1 0 o | tnef 0 0 0 1 o"},
      {"reset after the callback",
       [&] {
         unpack::set_report_callback(g, other_report);
         unpack::set_debug(g, 3);
         unpack::init_settings(g);
       },
       "uu 0 0 0 1 0 o | tnef 0 0 0 1 -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpack::set_report_callback(g, nullptr);
    unpack::init_settings(g);
    c.set();
    EXPECT_EQ(options(), c.want);
  }
}

TEST_F(Settings, switches_reach_their_modules) {
  struct Case {
    const char* name;
    std::function<void(int)> set;
    std::function<std::string()> probe;
    std::string when_on;
    std::string when_off;
  };
  const Case cases[] = {
      {"quoted-printable", [](int f) { unpack::set_decode_quoted_printable(test_run.settings, f); },
       [] {
         char line[] = "a=41\n";
         const int n = codecs::decode_qp_line(line, test_run.settings.qp);
         return std::string(line, static_cast<std::size_t>(n));
       },
       "aA\n", "a=41\n"},
      {"paranoid", [](int f) { unpack::set_paranoid_names(test_run.settings, f); },
       [] {
         char name[] = "my file (1).txt";
         output::clean_name(test_run.settings.name_filter, name, sizeof name);
         return std::string(name);
       },
       "my_file__1_.txt", "my file (1).txt"},
      {"uudecode", [](int f) { unpack::set_decode_uudecode(test_run.settings, f); },
       [] {
         return std::to_string(
             formats::is_uuencode_begin_line(test_run.settings.uudecode, "begin 644 a.txt\n"));
       },
       "1", "0"},
      {"tnef", [](int f) { unpack::set_decode_tnef(test_run.settings, f); },
       [] {
         int r = 0;
         capture_stderr([&] { r = unpack_missing_tnef_file(); });
         return std::to_string(r);
       },
       "-1", "0"},
      {"verbose-contenttype", [](int f) { unpack::set_verbose_contenttype(test_run.settings, f); },
       [] { return std::to_string(test_run.settings.header.verbose_contenttype); }, "1", "0"},
      {"doublecr", [](int f) { unpack::set_decode_doublecr(test_run.settings, f); },
       [] { return std::to_string(test_run.settings.header.double_cr_save); }, "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unpack::init_settings(test_run.settings);
    c.set(1);
    EXPECT_EQ(c.probe(), c.when_on);
    c.set(0);
    EXPECT_EQ(c.probe(), c.when_off);
    c.set(1);
    EXPECT_EQ(c.probe(), c.when_on);
  }
}

// Which modules printed debug lines while each did a little work.
std::vector<std::string> modules_debugging() {
  struct Probe {
    const char* module;
    const char* marker;
    std::function<void()> run;
  };
  const Probe probes[] = {
      {"headers", "MIMEH_are_headers_RFC822:DEBUG:",
       [] { mime::count_message_markers("Subject: x\nFrom: y\n", test_run.settings.header); }},
      {"filter", "FNFILTER_filter:DEBUG:",
       [] {
         char name[] = "a.txt";
         output::clean_name(test_run.settings.name_filter, name, sizeof name);
       }},
      {"words", "MDECODE_decode_ISO:DEBUG:",
       [] {
         char text[] = "=?x?Q?a?=";
         mime::decode_encoded_words(text, static_cast<int>(std::strlen(text)),
                                    test_run.settings.words);
       }},
      {"uuencode", "UUENCODE_is_uuencode_header:DEBUG:",
       [] { formats::is_uuencode_begin_line(test_run.settings.uudecode, "begin 644 a.txt\n"); }},
      {"tnef", "TNEF_main:DEBUG:", [] { unpack_missing_tnef_file(); }},
  };
  std::vector<std::string> on;
  for (const auto& p : probes) {
    if (capture_stderr(p.run).find(p.marker) != std::string::npos) on.push_back(p.module);
  }
  return on;
}

TEST_F(Settings, debug_reaches_every_module_and_quiet_silences_them) {
  const std::vector<std::string> all = {"headers", "filter", "words", "uuencode", "tnef"};
  const std::vector<std::string> none;
  EXPECT_EQ(modules_debugging(), none);
  EXPECT_EQ(unpack::set_debug(test_run.settings, 1), 1);
  EXPECT_EQ(modules_debugging(), all);
  EXPECT_EQ(unpack::set_quiet(test_run.settings, 1), 1);
  EXPECT_EQ(test_run.settings.debug, 0);
  EXPECT_EQ(modules_debugging(), none);
  unpack::set_debug(test_run.settings, 1);
  EXPECT_EQ(modules_debugging(), all);
  unpack::set_debug(test_run.settings, 0);
  EXPECT_EQ(modules_debugging(), none);
}

TEST_F(Settings, verbosity_and_callback_reach_the_embedded_decoders) {
  struct Step {
    const char* name;
    std::function<void()> apply;
    std::vector<std::string> want;  // "file|type" per report, files without their directory
  };
  auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  const Step steps[] = {
      {"silent by default", [] {}, {}},
      {"verbose",
       [] { unpack::set_verbose(test_run.settings, 1); },
       {"hello.txt|(null)", "REPORT.DOC|(null)"}},
      {"content types",
       [] { unpack::set_verbose_contenttype(test_run.settings, 1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
      {"quiet", [] { unpack::set_quiet(test_run.settings, 1); }, {}},
      {"verbose after quiet",
       [] { unpack::set_verbose(test_run.settings, 1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
      {"verbose 0", [] { unpack::set_verbose(test_run.settings, 0); }, {}},
      {"old style",
       [] { unpack::set_verbose_oldstyle(test_run.settings, 1); },
       {"hello.txt|uuencoded", "REPORT.DOC|tnef"}},
  };
  unpack::set_report_callback(test_run.settings, record_report);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.apply();
    reports.clear();
    decode_samples();
    std::vector<std::string> got;
    for (const auto& r : reports) got.push_back(base(r.file) + "|" + r.type);
    EXPECT_EQ(got, s.want);
  }
  EXPECT_EQ(test_run.settings.quiet, 1);  // verbose does not lift quiet
}

TEST_F(Settings, without_a_callback_the_embedded_decoders_log_their_own_lines) {
  unpack::set_report_callback(test_run.settings, record_report);
  unpack::set_report_callback(test_run.settings, nullptr);
  unpack::set_verbose(test_run.settings, 1);
  const std::string log = decode_samples();
  EXPECT_TRUE(reports.empty());
  EXPECT_NE(log.find("Decoded: "), std::string::npos) << log;
  EXPECT_NE(log.find("hello.txt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Decoding: REPORT.DOC\n"), std::string::npos) << log;
}

TEST_F(Settings, texts_are_cut_to_1022_characters) {
  const unpack::Settings& g = test_run.settings;
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  const Case cases[] = {{0, 0}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'p');
    if (!text.empty()) text.back() = 'z';  // shows which end was cut
    unpack::init_settings(test_run.settings);
    EXPECT_EQ(unpack::set_blankfileprefix(test_run.settings, text.c_str()), 0);
    EXPECT_EQ(unpack::set_headersname(test_run.settings, text.c_str()), 0);
    EXPECT_EQ(std::string(g.blankfileprefix.data()), text.substr(0, c.kept));
    EXPECT_EQ(std::string(g.headersname.data()), text.substr(0, c.kept));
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
  const Step steps[] = {
      {"defaults", [](unpack::Settings&) {}, 0, 0, 0},
      {"debug 2", [](unpack::Settings& s) { unpack::set_debug(s, 2); }, 2, 0, 0},
      {"verbose 3", [](unpack::Settings& s) { unpack::set_verbose(s, 3); }, 2, 3, 0},
      {"paranoid", [](unpack::Settings& s) { unpack::set_paranoid_names(s, 1); }, 2, 3, 1},
      {"quiet", [](unpack::Settings& s) { unpack::set_quiet(s, 1); }, 0, 0, 1},
      {"old style 4", [](unpack::Settings& s) { unpack::set_verbose_oldstyle(s, 4); }, 0, 4, 1},
      {"not paranoid", [](unpack::Settings& s) { unpack::set_paranoid_names(s, 0); }, 0, 4, 0},
      {"content type", [](unpack::Settings& s) { unpack::set_verbose_contenttype(s, 1); }, 0, 4, 0},
  };
  unpack::Settings settings;
  unpack::init_settings(settings);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(settings);
    EXPECT_EQ(settings.name_filter.debug, step.debug);
    EXPECT_EQ(settings.name_filter.verbose, step.verbose);
    EXPECT_EQ(settings.name_filter.paranoid, step.paranoid);
  }
  unpack::init_settings(settings);
}

}  // namespace
