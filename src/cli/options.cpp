// The command line: settings from argv in argument order, the usage and version texts, and the
// report line of each file written.
//
// Every option calls its Settings method at the moment it is met, so later options override
// earlier ones and options that print and exit stop the parsing where they stand.
#include "cli/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "unpack/settings.h"

#if !defined(MAILVEX_BUILD_TSTAMP) || !defined(MAILVEX_BUILD_DATE) || !defined(MAILVEX_BUILD_SYSTEM)
#error "the build must define MAILVEX_BUILD_TSTAMP, MAILVEX_BUILD_DATE and MAILVEX_BUILD_SYSTEM"
#endif

namespace mailvex::cli {
namespace {

constexpr const char* banner = "v1.3.1.0 - 09-March-2004 (C) the mailvex developers";

constexpr const char* usage =
    "mailvex -i <mime file> -d <directory>\t[-p prefix] [-e [header file]] [-vVh] "
    "[--version]\t[--no_nameless] [--unique_names [--prefix|--postfix|--infix]]\t[--paranoid] "
    "[--mailbox] [--debug]\t[--no-tnef] [--no-quotedprintable] [--no-uudecode]\n"
    "Options available :\n"
    "\t-i : Input MIME encoded file (use '-' to input from STDIN)\n"
    "\t-d : Output directory\n"
    "\t-p : Specify prefix filename to be used on files without a filename (default 'text')\n"
    "\t-e [headers file name] : Dump headers from mailpack (default '_headers_')\n"
    "\t-v : Turn on verbosity\n"
    "\t-q : Run quietly, do no report non-fatal errors\n"
    "\t\n"
    "\t--verbose-contenttype : Turn on verbosity of file content type\n"
    "\t--verbose-oldstyle : Uses the v1.2.x style or filename reporting\n"
    "\t--stdout : All reporting goes to stdout (Default)\n"
    "\t--stderr : All reporting goes to stderr\n"
    "\t--syslog : All reporting goes to syslog\n"
    "\t\n"
    "\t--no-paranoid : [ Deprecated ] Turns off strict ascii-alnum filenaming\n"
    "\t--paranoid: Converts all filenames to strict 7-bit compliance\n"
    "\t--name-by-type: Saves a given attachment by its content-type if it has no other name\n"
    "\t--no-nameless : Do not save nameless attachments\n"
    "\t--overwrite : Overwrite files if they have the same name on extraction\n"
    "\t--unique-names : Dont overwrite existing files (This is the default behaviour)\n"
    "\t--prefix : rename by putting unique code at the front of the filename\n"
    "\t--postfix : rename by putting unique code at the end of the filename\n"
    "\t--infix : rename by putting unique code in the middle of the filename\n"
    "\t\n"
    "\t--mailbox : Process mailbox file\n"
    "\t\n"
    "\t--no-tnef : Turn off TNEF/winmail.dat decoding\n"
    "\t--no-ole : Turn off OLE decoding\n"
    "\t--no-uudecode : Turns off the facility of detecting UUencoded attachments in emails\n"
    "\t--no-quotedprintable : Turns off the facility of decoding QuotedPrintable data\n"
    "\t--no-doublecr : Turns off saving of double-CR embedded data\n"
    "\t--no-mht : Turns off MHT (a Microsoft mailpack attachment format ) decoding\n"
    "\t\n"
    "\t--disable-qmail-bounce : Turns off qmail bounced email testing\n"
    "\t--recursion-max <level> : Set the maximum recursion level to 'level'\n"
    "\t\n"
    "\t--debug : Produces detailed information about the whole decoding process\n"
    "\t-V --version : Give version information\n"
    "\t--buildcodes : Give the build information (tstamp, date and system information)\n"
    "\t-h : This message (help)\n\n\n";

constexpr int syslog_priority_mail_info = 22;  // facility mail (2 * 8) plus level info (6)

}  // namespace

const char* banner_text() noexcept { return banner; }
const char* usage_text() noexcept { return usage; }

int report_decoding(const char* filename, const char* contenttype) {
  if (filename == nullptr) filename = "";
  const char* slash = std::strrchr(filename, '/');
  const char* base = slash != nullptr ? slash + 1 : filename;
  if (contenttype != nullptr) {
    base::log("Decoding content-type=%s filename=%s", contenttype, base);
  } else {
    base::log("Decoding filename=%s", base);
  }
  return 0;
}

namespace {

// Ends the process after an option printed its text (the version, the usage, the build codes):
// with `status` when the text reached standard output, else with 255, so that a caller that
// reads the text never takes a lost one for an answer. A report line written earlier and lost
// counts too.
[[noreturn]] void exit_printed(int status) { std::exit(base::flush_log_streams() ? status : 255); }

[[noreturn]] void reject_option(const char* arg) {
  base::log("Cannot interpret option \"%s\"\n%s\n", arg, usage);
  std::exit(1);
}

// The value of -i, -d or -p: the rest of the argument when there is any, else the next argument
// whatever it looks like. Null, after the message, when there is none.
char* take_value(int& i, int argc, char** argv) {
  char* rest = argv[i] + 2;
  if (*rest != '\0') return rest;
  if (i + 1 < argc) return argv[++i];
  base::log("ERROR: insufficient parameters after '-%c'\n", argv[i][1]);
  return nullptr;
}

// The leading decimal number of a text the way the C conversion reads it (blanks, a sign,
// digits; 0 when there are none), held to the range of an int instead of overflowing.
int leading_number(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The leading decimal number of a size, read as leading_number reads it, in units of 1024 (K),
// 1024 * 1024 (M) or 1024 * 1024 * 1024 (G) when one of these letters, in either case, follows
// its digits; held to the range of a long long instead of overflowing.
long long leading_size(const char* text, bool units) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || !units || value <= 0) return value;
  int shift = 0;
  switch (*end) {
    case 'K':
    case 'k':
      shift = 10;
      break;
    case 'M':
    case 'm':
      shift = 20;
      break;
    case 'G':
    case 'g':
      shift = 30;
      break;
    default:
      return value;
  }
  return value > (LLONG_MAX >> shift) ? LLONG_MAX : value << shift;
}

// `next` is the argument after the option, or null when it is the last one.
using LongAction = void (*)(unpack::Settings& s, const char* next);

struct LongOption {
  const char* name;
  bool exact;  // else the argument need only begin with the name
  LongAction action;
};

// Tested in this order; the first match wins.
constexpr LongOption long_options[] = {
    {"verbose-contenttype", false,
     [](unpack::Settings& s, const char*) { s.set_verbose_contenttype(1); }},
    {"verbose-oldstyle", false,
     [](unpack::Settings& s, const char*) {
       s.set_verbose_oldstyle(1);
       s.set_report_callback(nullptr);
     }},
    {"paranoid", false, [](unpack::Settings& s, const char*) { s.set_paranoid_names(1); }},
    {"no_paranoid", false, [](unpack::Settings& s, const char*) { s.set_paranoid_names(0); }},
    {"no-paranoid", false, [](unpack::Settings& s, const char*) { s.set_paranoid_names(0); }},
    {"prefix", false, [](unpack::Settings& s, const char*) { s.set_rename_method(2); }},
    {"postfix", false, [](unpack::Settings& s, const char*) { s.set_rename_method(3); }},
    {"infix", false, [](unpack::Settings& s, const char*) { s.set_rename_method(1); }},
    {"overwrite", false, [](unpack::Settings& s, const char*) { s.set_unique_names(0); }},
    {"unique_names", false, [](unpack::Settings& s, const char*) { s.set_unique_names(1); }},
    {"unique-names", false, [](unpack::Settings& s, const char*) { s.set_unique_names(1); }},
    {"name-by-type", false, [](unpack::Settings& s, const char*) { s.set_name_by_type(1); }},
    {"utf8-names", false, [](unpack::Settings& s, const char*) { s.set_utf8_names(1); }},
    {"strict", false, [](unpack::Settings& s, const char*) { s.set_strict(1); }},
    {"syslog", true,
     [](unpack::Settings&, const char*) {
       base::set_log_output(base::log_syslog);
       base::set_syslog_priority(syslog_priority_mail_info);
     }},
    {"stderr", true,
     [](unpack::Settings&, const char*) { base::set_log_output(base::log_stderr); }},
    {"stdout", true,
     [](unpack::Settings&, const char*) { base::set_log_output(base::log_stdout); }},
    {"no_nameless", false, [](unpack::Settings& s, const char*) { s.set_no_nameless(1); }},
    {"no-nameless", false, [](unpack::Settings& s, const char*) { s.set_no_nameless(1); }},
    {"debug", false, [](unpack::Settings& s, const char*) { s.set_debug(1); }},
    // before "mailbox", which it begins with
    {"mailbox-dirs", false, [](unpack::Settings& s, const char*) { s.set_mailbox_dirs(1); }},
    {"mailbox", false, [](unpack::Settings& s, const char*) { s.set_mailbox_format(1); }},
    {"no_uudecode", false, [](unpack::Settings& s, const char*) { s.set_decode_uudecode(0); }},
    {"no-uudecode", false, [](unpack::Settings& s, const char*) { s.set_decode_uudecode(0); }},
    {"no-tnef", false, [](unpack::Settings& s, const char*) { s.set_decode_tnef(0); }},
    {"no-ole", false, [](unpack::Settings& s, const char*) { s.set_decode_ole(0); }},
    {"no-base64", false, [](unpack::Settings& s, const char*) { s.set_decode_base64(0); }},
    {"no-quotedprintable", false,
     [](unpack::Settings& s, const char*) { s.set_decode_quoted_printable(0); }},
    {"no-doublecr", false, [](unpack::Settings& s, const char*) { s.set_decode_doublecr(0); }},
    {"no-mht", false, [](unpack::Settings& s, const char*) { s.set_decode_mht(0); }},
    {"qmail-bounce", false, [](unpack::Settings& s, const char*) { s.set_qmail_bounce(1); }},
    {"disable-qmail-bounce", false,
     [](unpack::Settings& s, const char*) { s.set_qmail_bounce(0); }},
    // Looks at the next argument without taking it: the loop examines it as usual afterwards,
    // so a number is skipped as a stray word and a negative one is an unknown option.
    {"recursion-max", false,
     [](unpack::Settings& s, const char* next) {
       if (next == nullptr) return;
       const int level = leading_number(next);
       if (level > 0) s.set_recursion_max(level);
     }},
    // Read like --recursion-max: the value stays for the loop to examine.
    {"max-files", false,
     [](unpack::Settings& s, const char* next) {
       if (next != nullptr) s.set_max_files(leading_size(next, false));
     }},
    {"max-bytes", false,
     [](unpack::Settings& s, const char* next) {
       if (next != nullptr) s.set_max_bytes(leading_size(next, true));
     }},
    {"list", false, [](unpack::Settings& s, const char*) { s.set_list_only(1); }},
    {"buildcodes", false,
     [](unpack::Settings&, const char*) {
       std::printf("%s\n%s\n%s\n", MAILVEX_BUILD_TSTAMP, MAILVEX_BUILD_DATE, MAILVEX_BUILD_SYSTEM);
       exit_printed(0);
     }},
    {"version", false,
     [](unpack::Settings&, const char*) {
       std::printf("%s\n", banner);
       exit_printed(0);
     }},
    // Asked for, so a success, unlike -h; only the exact word, so that no argument that was an
    // unknown option before turns into a success.
    {"help", true,
     [](unpack::Settings&, const char*) {
       std::printf("%s\n", usage);
       exit_printed(0);
     }},
};

bool long_option_matches(const LongOption& option, const char* text) {
  if (option.exact) return std::strcmp(text, option.name) == 0;
  return std::strncmp(text, option.name, std::strlen(option.name)) == 0;
}

void parse_long_option(unpack::Settings& s, int i, int argc, char** argv) {
  const char* text = argv[i] + 2;
  for (const LongOption& option : long_options) {
    if (long_option_matches(option, text)) {
      option.action(s, i + 1 < argc ? argv[i + 1] : nullptr);
      return;
    }
  }
  reject_option(argv[i]);
}

}  // namespace

int parse_options(unpack::Settings& s, Options* options, int argc, char** argv) noexcept {
  s.set_report_callback(report_decoding);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;  // a stray word, not a file name
    switch (arg[1]) {
      case '-':
        // Taken before the table, whose names match as prefixes: none of them is a prefix of
        // "manifest", and "--manifest=FILE" or "--manifests" stay unknown options.
        if (std::strcmp(arg + 2, "manifest") == 0) {
          if (i + 1 >= argc) {
            base::log("ERROR: insufficient parameters after '--manifest'\n");
            std::exit(1);
          }
          options->manifest = argv[++i];
          break;
        }
        parse_long_option(s, i, argc, argv);
        break;
      case 'i':
        if (char* value = take_value(i, argc, argv)) options->inputfile = value;
        break;
      case 'd':
        if (char* value = take_value(i, argc, argv)) options->dir = value;
        break;
      case 'p':
        if (char* value = take_value(i, argc, argv)) s.set_blankfileprefix(value);
        break;
      case 'e':
        s.set_dumpheaders(1);
        if (arg[2] != '\0') {
          s.set_headersname(arg + 2);
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
          s.set_headersname(argv[++i]);
        }
        break;
      case 'q':
        s.set_quiet(1);
        break;
      case 'v':
        s.set_verbose(1);
        break;
      case 'V':
        std::printf("%s\n", banner);
        exit_printed(1);
      case 'h':
        std::printf("%s\n", usage);
        exit_printed(1);
      default:
        reject_option(arg);
    }
  }
  return 0;
}

}  // namespace mailvex::cli
