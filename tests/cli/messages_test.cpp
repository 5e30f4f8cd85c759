// The front end's own behaviour: option grammar, fixed texts, messages, exit statuses and the
// preparation of the output directory, seen from outside by running the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "testing.h"

namespace {

using testing_support::list_dir;
using testing_support::run_mailvex;
using testing_support::ScratchDir;
using testing_support::write_file;

const std::string banner = "v1.3.1.0 - 09-March-2004 (C) the mailvex developers";

// Compared byte for byte, so tabs, the lines holding only a tab and the closing blank lines count
// too; a change to the help text has to be made here as well.
const std::string usage =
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

// The expected text for a refused option: the argument exactly as given, the usage, and one more
// line end after it.
std::string rejected(const std::string& arg) {
  return "Cannot interpret option \"" + arg + "\"\n" + usage + "\n";
}

// Expected on standard error in every case below that uses it, even where other messages go to
// standard output.
const std::string no_input = "Error: No input file was specified\n";

// Runs that end before any input is read: the option grammar, the fixed texts and the
// messages, with the channel each one goes to.
TEST(Front_end, options_that_end_the_run_and_their_messages) {
  // Each case runs the binary once and compares status and both streams exactly, so a message on
  // the wrong channel fails as surely as a wrong text.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Arguments take effect from left to right and the first one that ends the run decides the
  // status: "--help" before "-V" gives 0, the reverse gives 1. In the same way "--stderr"
  // redirects only what follows it. Some long options match by their beginning ("--versions",
  // "--debugging"), others must match whole ("--helpme" is refused). A value starting with a dash
  // is not taken by "--recursion-max", so "-3" is refused as an option. Words without a dash are
  // skipped, which leaves the run without an input.
  const Case cases[] = {
      {{}, 1, "", banner + "\n" + usage},
      {{"-V"}, 1, banner + "\n", ""},
      {{"-Vx"}, 1, banner + "\n", ""},
      {{"--version"}, 0, banner + "\n", ""},
      {{"--versions"}, 0, banner + "\n", ""},
      {{"-h"}, 1, usage + "\n", ""},
      {{"-hv"}, 1, usage + "\n", ""},
      {{"--help"}, 0, usage + "\n", ""},
      {{"--stderr", "--help"}, 0, usage + "\n", ""},
      {{"--help", "-V"}, 0, usage + "\n", ""},
      {{"-V", "--help"}, 1, banner + "\n", ""},
      {{"--helpme"}, 1, rejected("--helpme"), ""},
      {{"--Help"}, 1, rejected("--Help"), ""},
      {{"-x"}, 1, rejected("-x"), ""},
      {{"-"}, 1, rejected("-"), ""},
      {{"-I", "file"}, 1, rejected("-I"), ""},
      {{"--"}, 1, rejected("--"), ""},
      {{"--stdoutx"}, 1, rejected("--stdoutx"), ""},
      {{"--Debug"}, 1, rejected("--Debug"), ""},
      {{"--no-mhtml", "--debugging", "--nothing"}, 1, rejected("--nothing"), ""},
      {{"--%s%d%n"}, 1, rejected("--%s%d%n"), ""},
      {{"--stderr", "-x"}, 1, "", rejected("-x")},
      {{"--stderr", "--stdout", "-x"}, 1, rejected("-x"), ""},
      {{"--syslog", "-x"}, 1, "", ""},
      {{"--version", "-x"}, 0, banner + "\n", ""},
      {{"-x", "--version"}, 1, rejected("-x"), ""},
      {{"-h", "-V"}, 1, usage + "\n", ""},
      {{"--recursion-max", "-3"}, 1, rejected("-3"), ""},
      {{"stray"}, 1, "", no_input},
      {{""}, 1, "", no_input},
      {{"\xff\xfe", "-v", "-q", "--recursion-max"}, 1, "", no_input},
      {{"-\xff"}, 1, rejected("-\xff"), ""},
      {{"--\xc3\x28"}, 1, rejected("--\xc3\x28"), ""},
      {{"-i"}, 1, "ERROR: insufficient parameters after '-i'\n", no_input},
      {{"-d"}, 1, "ERROR: insufficient parameters after '-d'\n", no_input},
      {{"-p"}, 1, "ERROR: insufficient parameters after '-p'\n", no_input},
      {{"--stderr", "-d"}, 1, "", "ERROR: insufficient parameters after '-d'\n" + no_input},
      {{"-e"}, 1, "", no_input},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make an empty argument visible in the failure message.
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const auto r = run_mailvex(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Arguments of 100 KiB must neither crash the program nor change how it classifies them; the
// statuses are the ones that short arguments of the same form give.
TEST(Front_end, very_long_arguments) {
  const std::string big(100 * 1024, 'x');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_begins;
    std::string err_begins;
  };
  // Only the beginnings are listed, as the messages repeat the huge argument. In the last case the
  // name is too long for a directory, so creating it fails and the run ends with 255.
  const Case cases[] = {
      {{"-" + big}, 1, "Cannot interpret option \"-xxxx", ""},
      {{"--" + big}, 1, "Cannot interpret option \"--xxxx", ""},
      {{big}, 1, "", no_input},
      {{"-p" + big}, 1, "", no_input},
      {{"-e" + big, "--recursion-max", big}, 1, "", no_input},
      {{"-i", "in.eml", "-d" + big}, 255, "", "mailvex: Cannot create directory 'xxxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front().substr(0, 8));
    const auto r = run_mailvex(c.args);
    EXPECT_EQ(r.status, c.status);
    // An empty expected beginning compares two empty strings, so for those cases the stream is not
    // checked at all.
    EXPECT_EQ(r.out.substr(0, c.out_begins.size()), c.out_begins);
    EXPECT_EQ(r.err.substr(0, c.err_begins.size()), c.err_begins);
  }
}

// The output is three lines: a time stamp in seconds, the same moment as a UTC date, and a system
// description that only has to be non-empty.
TEST(Front_end, build_codes_are_fixed_and_consistent) {
  const auto r = run_mailvex({"--buildcodes"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // After the loop `start` is just past the last line end, which lets the check below detect text
  // that follows it.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(r.out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(start, r.out.size()) << "text after the last line end";

  ASSERT_FALSE(lines[0].empty());
  // Digits only, so the conversion with `stoll` further down takes in the whole line.
  EXPECT_EQ(lines[0].find_first_not_of("0123456789"), std::string::npos) << lines[0];
  std::tm tm{};
  // Returns null when the line does not match and otherwise the place where parsing stopped; the
  // terminator expected there rules out trailing text.
  const char* end = ::strptime(lines[1].c_str(), "%a %b %d %H:%M:%S UTC %Y", &tm);
  ASSERT_NE(end, nullptr) << lines[1];
  EXPECT_EQ(*end, '\0') << lines[1];
  const long long stamp = std::stoll(lines[0]);
  // `timegm` reads the fields as UTC; `mktime` would apply the local time zone and shift the
  // result by its offset.
  const long long dated = static_cast<long long>(::timegm(&tm));
  // The two values may come from separate clock readings, so up to two seconds of difference are
  // allowed in either direction.
  EXPECT_LE(dated - stamp, 2) << "date and time stamp are from different moments";
  EXPECT_GE(dated - stamp, -2) << "date and time stamp are from different moments";
  EXPECT_FALSE(lines[2].empty());

  // A second run through a longer spelling, which is accepted too, must print the identical text.
  EXPECT_EQ(run_mailvex({"--buildcodesx"}).out, r.out);  // fixed, not read at run time
}

// What happens to the -d value before anything is unpacked: the message and status when the
// directory cannot be made, what is created, and with which permission bits.
TEST(Front_end, output_directory_preparation) {
  ScratchDir work;
  const std::string w = work.str();
  // The input exists and is readable, so the failures below can only come from the output
  // directory.
  write_file(work / "in.eml", "Subject: x\n\nbody\n");
  write_file(work / "plainfile", "keep");
  ::mkdir((w + "/existing").c_str(), 0755);
  const std::string input = w + "/in.eml";
  struct Case {
    std::string dir_arg;
    bool same_argument;
    std::string err;      // exact standard error when not empty
    std::string created;  // directory expected afterwards, "" for none
  };
  const std::string enoent = " (No such file or directory)\n";
  // Only the last level of a path is created, so a missing parent is an error. One trailing slash
  // is removed before the attempt and the message shows the result: "out//" is reported as "out/",
  // and "/" becomes the empty name, which fails just like an empty value.
  const Case cases[] = {
      {w + "/missing/out", false,
       "mailvex: Cannot create directory '" + w + "/missing/out'" + enoent, ""},
      {w + "/missing/out/", false,
       "mailvex: Cannot create directory '" + w + "/missing/out'" + enoent, ""},
      {w + "/missing/out//", false,
       "mailvex: Cannot create directory '" + w + "/missing/out/'" + enoent, ""},
      {w + "/missing/out", true,
       "mailvex: Cannot create directory '" + w + "/missing/out'" + enoent, ""},
      {"", false, "mailvex: Cannot create directory ''" + enoent, ""},
      {"/", true, "mailvex: Cannot create directory ''" + enoent, ""},
      {w + "/plainfile/sub", false,
       "mailvex: Cannot create directory '" + w + "/plainfile/sub' (Not a directory)\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir_arg);
    std::vector<std::string> args = {"-i", input};
    // The value may be joined to "-d" or follow as the next argument; both forms have to end in
    // the same message.
    if (c.same_argument) {
      args.push_back("-d" + c.dir_arg);
    } else {
      args.push_back("-d");
      args.push_back(c.dir_arg);
    }
    const auto r = run_mailvex(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The listing must match the three entries made at the start, which shows that a failed run
  // leaves nothing behind, not even the missing parent directory.
  EXPECT_EQ(list_dir(work.path()), (std::set<std::string>{"existing", "in.eml", "plainfile"}));
}

TEST(Front_end, new_output_directory_is_private_and_loses_one_trailing_slash) {
  ScratchDir work;
  write_file(work / "in.eml", "Subject: x\n\nbody\n");
  const std::string input = (work / "in.eml").string();
  // Of "c//" one slash is left after the trimming, and the directory is still created as "c".
  const std::string dirs[] = {"a/", "b", "c//"};
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    const auto r = run_mailvex({"-i", input, "-d", work.str() + "/" + d});
    EXPECT_EQ(r.err.find("Cannot create directory"), std::string::npos) << r.err;
    // The first letter is the bare directory name, without the slashes.
    const std::string name = d.substr(0, 1);
    struct stat st {};
    // `lstat` does not follow links, so a symbolic link to a directory would fail the check below.
    ASSERT_EQ(::lstat((work / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask includes the set-id and sticky bits, so none of them may be set besides read, write
    // and search for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(Front_end, existing_directory_or_file_is_accepted) {
  ScratchDir work;
  write_file(work / "in.eml", "Subject: x\n\nbody\n");
  write_file(work / "plainfile", "keep");
  ::mkdir((work / "existing").c_str(), 0755);
  // Something that already exists under the name, even a regular file, does not bring up the
  // creation message. The exit status is deliberately left open, as only this step is tested.
  for (const std::string name : {"existing", "plainfile"}) {
    SCOPED_TRACE(name);
    const auto r = run_mailvex({"-i", (work / "in.eml").string(), "-d", (work / name).string()});
    EXPECT_EQ(r.err.find("Cannot create directory"), std::string::npos) << r.err;
  }
  struct stat st {};
  ASSERT_EQ(::stat((work / "existing").c_str(), &st), 0);
  // A umask such as 022 takes no bits from the 0755 given to `mkdir` above, so a different value
  // here would mean that the program changed the directory.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // not changed
  EXPECT_EQ(testing_support::read_file(work / "plainfile"), "keep");
}

// Changes the working directory of the test for one scope.
class InDirectory {
 public:
  // The old directory is stored by the initializer, before the body changes it. If the change
  // throws, the destructor does not run, and there is nothing to restore.
  explicit InDirectory(const std::filesystem::path& p) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }
  // A copy would restore the directory a second time, at the end of its own scope, so copying is
  // ruled out.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

// A minimal message whose body has a file name, so a successful run leaves exactly one known file,
// note.txt.
const std::string note_message =
    "From: ana@example.org\n"
    "Subject: note\n"
    "Content-Type: text/plain; name=\"note.txt\"\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "hello\n";

// Leaving "-d" out and passing "-d ." must have the same effect.
TEST(Front_end, default_output_directory_is_the_working_directory) {
  for (const bool explicit_dot : {false, true}) {
    SCOPED_TRACE(explicit_dot);
    ScratchDir work;
    write_file(work / "in.eml", note_message);
    // Declared after `work`, so it is destroyed first and the old working directory is current
    // again before the scratch directory object goes away.
    InDirectory here(work.path());
    // A relative name, found only when the program starts in the scratch directory.
    std::vector<std::string> args = {"-i", "in.eml"};
    if (explicit_dot) args.insert(args.end(), {"-d", "."});
    const auto r = run_mailvex(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // An exact listing: the part is saved beside the input, the input stays, and no helper file
    // remains.
    EXPECT_EQ(list_dir(work.path()), (std::set<std::string>{"in.eml", "note.txt"}));
  }
}

// Each case is judged by its exit status and by whether note.txt was written; the text on standard
// output is checked only where one is given.
TEST(Front_end, input_and_exit_status) {
  ScratchDir work;
  write_file(work / "in.eml", note_message);
  const std::string in = (work / "in.eml").string();
  const std::string missing = (work / "missing.eml").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    int status;
    std::string out_has;  // a text standard output must contain, "" for none
    bool note_written;
  };
  // "-i" takes the next argument whatever it looks like, so "-v" is tried as a file name. The
  // value of "-e" is optional, and a following argument with a dash is left to be read as an
  // option. When "-i" is repeated, the earlier value has no effect, even if that file does not
  // exist.
  const Case cases[] = {
      {"named file", {"-i", in}, "", 0, "", true},
      {"value in the same argument", {"-i" + in}, "", 0, "", true},
      {"standard input", {"-i", "-"}, note_message, 0, "", true},
      {"last -i wins", {"-i", missing, "-i", in}, "", 0, "", true},
      {"stray words ignored", {"first", "-i", in, "second"}, "", 0, "", true},
      {"missing file",
       {"-i", missing},
       "",
       255,
       "Cannot open file '" + missing + "' for reading.",
       false},
      {"value that looks like an option",
       {"-i", "-v"},
       "",
       255,
       "Cannot open file '-v' for reading.",
       false},
      {"-e does not take an option as its name", {"-e", "-i", in}, "", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, or a note.txt from an earlier one would make a failed run
    // look successful.
    ScratchDir out;
    std::vector<std::string> args = c.args;
    // Appended after the arguments of the case, so an option under test never takes "-d" as its
    // value.
    args.insert(args.end(), {"-d", out.str()});
    const auto r = run_mailvex(args, c.stdin_text);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(list_dir(out.path()).count("note.txt"), c.note_written ? 1u : 0u);
  }
}

}  // namespace
