#include "formats/uuencode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "mime/boundary_stack.h"
#include "mime/line_reader.h"
#include "output/name_filter.h"
#include "output/output_dir.h"
#include "output/part_names.h"
#include "testing.h"
#include "unpack/run.h"

using namespace mailvex;

namespace mailvex::formats {
void PrintTo(const UudecodeResult& r, std::ostream* os) {
  *os << "{files " << r.files << ", error " << r.error << "}";
}
}  // namespace mailvex::formats

namespace {

using formats::UudecodeResult;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Reference encoder: 45 bytes a line, `zero` for the value 0 (grave accent or space), then the
// zero-count line. No begin or end line.
std::string uu_lines(const std::string& data, char zero = '`', const std::string& eol = "\n") {
  auto enc = [zero](unsigned v) { return v == 0 ? zero : static_cast<char>(v + 32); };
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 45) {
    const std::size_t n = std::min<std::size_t>(45, data.size() - at);
    out += enc(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      unsigned char b[3] = {0, 0, 0};
      for (std::size_t k = 0; k < 3 && i + k < n; ++k)
        b[k] = static_cast<unsigned char>(data[at + i + k]);
      out += enc(b[0] >> 2);
      out += enc(((b[0] & 3) << 4) | (b[1] >> 4));
      out += enc(((b[1] & 15) << 2) | (b[2] >> 6));
      out += enc(b[2] & 63);
    }
    out += eol;
  }
  out += zero;
  out += eol;
  return out;
}

std::string segment(const std::string& name, const std::string& data, const std::string& eol = "\n",
                    char zero = '`') {
  return "begin 644 " + name + eol + uu_lines(data, zero, eol) + "end" + eol;
}

// Bytes that cover every value, in an order that is not a simple ramp.
std::string sample_bytes(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245U + 12345U;
    s[i] = static_cast<char>(i < 256 ? i : (x >> 16) & 0xFF);
  }
  return s;
}

// A decoder call that wrote `n` files, and one that gave up for `code`.
UudecodeResult wrote(int n) { return {n, 0}; }
UudecodeResult gave_up(int code) { return {-1, code}; }

std::vector<std::pair<std::string, std::string>> reports;  // (path, content type or "<null>")
int record_report(const char* file, const char* type) {
  reports.emplace_back(file, type != nullptr ? type : "<null>");
  return 0;
}

class MemoryStream;

class Uudecode : public ::testing::Test {
 protected:
  void SetUp() override {
    run.settings.set_unique_names(1);
    run.settings.set_rename_method(1);
    base::set_log_output(base::log_stderr);
    reports.clear();
    fs::create_directory(out_dir());
  }

  fs::path out_dir() const { return work / "out"; }
  std::string out() const { return out_dir().string(); }

  // The decoder reading a file of its own.
  UudecodeResult decode_file(const std::string& text, int whole_file = 1) {
    const auto in = work / "input.txt";
    write_file(in, text);
    name.fill('\0');
    std::strcpy(name.data(), "stale");
    return decode_path(in, whole_file);
  }
  UudecodeResult decode_path(const fs::path& in, int whole_file = 1) {
    return formats::uudecode(uu, nullptr, line_ends, mime::default_reader_options, boundaries,
                             outputs, out().c_str(), in.c_str(), name.data(),
                             static_cast<int>(name.size()), whole_file, manifest, names, naming);
  }
  // The decoder reading a caller's stream.
  UudecodeResult decode_stream(MemoryStream& in, int whole_file = 0);

  unpack::Run run;  // the settings of the modules the decoder calls
  formats::UudecodeOptions uu;
  ScratchDir work;
  std::array<char, 129> name{};
  output::Manifest manifest;  // off: the decoder's records go nowhere
  output::NameFilterOptions names;
  formats::UudecodeNaming naming{run.part_names, "textfile"};  // the run's generated names
  mime::LineEnds& line_ends = run.line_ends;                   // the line ends of the case's run
  mime::BoundaryStack& boundaries = run.boundaries;            // and its boundaries
  output::OutputDir& outputs = run.output_dir;                 // and its output directory
};

// A caller's stream over a string, as the dispatch hands it over.
class MemoryStream {
 public:
  MemoryStream(std::string text, mime::LineEnds& ends) : text_(std::move(text)) {
    file_ = fmemopen(text_.data(), text_.size(), "rb");
    reader_ = std::make_unique<mime::LineReader>(file_, ends);
  }
  ~MemoryStream() { std::fclose(file_); }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  mime::LineReader* get() { return reader_.get(); }
  std::string next_line() {
    std::array<char, 1024> line{};
    return reader_->read_line(line.data(), static_cast<int>(line.size())) ? line.data() : "<none>";
  }

 private:
  std::string text_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<mime::LineReader> reader_;
};

UudecodeResult Uudecode::decode_stream(MemoryStream& in, int whole_file) {
  return formats::uudecode(uu, in.get(), line_ends, mime::default_reader_options, boundaries,
                           outputs, out().c_str(), "p", name.data(), static_cast<int>(name.size()),
                           whole_file, manifest, names, naming);
}

TEST(IsUuencodeBeginLine, strict_begin_lines) {
  struct Case {
    const char* line;
    int want;
  };
  const Case cases[] = {
      {"begin 644 file.txt\n", 1},
      {"BEGIN 644 caps.txt\n", 1},
      {"Begin 0644 lead.txt\r\n", 1},
      {"begin 755 x", 1},
      {"begin\t600\tx\n", 1},
      {"begin 644\n", 1},  // a name is not asked for here
      {"begin 777 top\n", 1},
      {"begin 1 low\n", 1},
      {"begin -5 negative\n", 1},  // read like atoi: negative passes
      {"begin 12abc x\n", 1},      // digits up to the first non-digit
      {"begin +644 x\n", 1},
      {"begin -99999999999999999999 x\n", 1},
      {"begin 0 zero\n", 0},
      {"begin 778 high\n", 0},
      {"begin 999 high\n", 0},
      {"begin 99999999999999999999 x\n", 0},
      {"begin abc x\n", 0},
      {"begin:644 colon\n", 0},
      {"begin-base64 644 b64\n", 0},
      {"begin644 x\n", 0},
      {"begin \n", 0},  // no permissions
      {"begin ", 0},    // nothing after the white space
      {"begin", 0},
      {"begi 644 x", 0},
      {" begin 644 x\n", 0},
      {"", 0},
  };
  formats::UudecodeOptions uu;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formats::is_uuencode_begin_line(uu, c.line), c.want);
  }
  // A line longer than the work copy is still judged by its start.
  const std::string longer = "begin 644 " + std::string(3000, 'n') + "\n";
  EXPECT_EQ(formats::is_uuencode_begin_line(uu, longer.c_str()), 1);

  uu.decode = 0;
  EXPECT_EQ(formats::is_uuencode_begin_line(uu, "begin 644 file.txt\n"), 0);
  uu.decode = 1;
  EXPECT_EQ(formats::is_uuencode_begin_line(uu, nullptr), 0);
}

TEST_F(Uudecode, known_vectors) {
  struct Case {
    const char* data_lines;
    std::string want;
  };
  const Case cases[] = {
      {"#0V%T\n`\n", "Cat"},
      {"::'1T<#HO+W=W=RYW:6MI<&5D:6$N;W)G#0H`\n`\n", "http://www.wikipedia.org\r\n"},
      {"M86)C\n`\n", "abc" + std::string(42, '\0')},  // count beyond the line: the rest is 0
      {"M\n`\n", std::string(45, '\0')},
      {"!80``\n`\n", "a"},
      {"\"86(`\n`\n", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_lines);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    ASSERT_EQ(decode_file(std::string("begin 644 v.bin\n") + c.data_lines + "end\n"), wrote(1));
    EXPECT_EQ(read_file(out_dir() / "v.bin"), c.want);
  }
}

TEST_F(Uudecode, round_trip_sizes_zero_characters_and_line_ends) {
  const std::size_t sizes[] = {0, 1, 2, 3, 44, 45, 46, 89, 90, 91, 3999, 4000, 4001, 4002, 12345};
  for (const char zero : {'`', ' '}) {
    for (const std::string eol : {"\n", "\r\n"}) {
      for (const auto n : sizes) {
        SCOPED_TRACE(testing::Message()
                     << "size " << n << " zero '" << zero << "' crlf " << (eol.size() == 2));
        fs::remove_all(out_dir());
        fs::create_directory(out_dir());
        const std::string data = sample_bytes(n, static_cast<unsigned>(n));
        ASSERT_EQ(decode_file("text before\n" + segment("rt.bin", data, eol, zero) + "after\n"),
                  wrote(1));
        EXPECT_EQ(read_file(out_dir() / "rt.bin"), data);
        EXPECT_STREQ(name.data(), "");
      }
    }
  }
}

// Mail transports strip trailing spaces: a line then holds fewer characters than its count asks
// for, and the missing ones count as 0 whatever ends the line.
TEST_F(Uudecode, short_lines_are_padded_from_their_line_end) {
  const std::string data = sample_bytes(200) + std::string(7, '\0');
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(testing::Message() << "eol bytes " << eol.size());
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    std::string stripped;
    const std::string lines = uu_lines(data, ' ', "\n");
    std::size_t start = 0;
    while (start < lines.size()) {
      const std::size_t lf = lines.find('\n', start);
      std::string one = lines.substr(start, lf - start);
      const std::size_t keep = one.find_last_not_of(' ');
      one.erase(keep == std::string::npos ? 1 : keep + 1);  // the count stays
      stripped += one + eol;
      start = lf + 1;
    }
    ASSERT_NE(stripped, lines);  // the sample really has lines that lost characters
    uu.double_cr_mode = eol == "\r" ? 1 : 0;
    ASSERT_EQ(decode_file("begin 644 pad.bin" + eol + stripped + "end" + eol), wrote(1));
    uu.double_cr_mode = 0;
    line_ends.set_cr_breaks(0);
    EXPECT_EQ(read_file(out_dir() / "pad.bin"), data);
  }
}

// Values repeat every 64 byte values: a line written with other characters of the same values
// decodes to the same bytes.
TEST_F(Uudecode, every_byte_value_decodes_by_its_low_six_bits) {
  const std::string data = sample_bytes(300);
  const std::string lines = uu_lines(data);
  for (const int shift : {64, 128, 192}) {
    SCOPED_TRACE(shift);
    std::string moved;
    for (const char ch : lines) {
      const auto c = static_cast<unsigned char>(ch);
      unsigned m = c;
      if (c >= 32 && c < 96) m = c + static_cast<unsigned>(shift);
      if (m > 255) m -= 128;  // stays above the control characters
      moved += static_cast<char>(m);
    }
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    ASSERT_EQ(decode_file("begin 644 alias.bin\n" + moved + "end\n"), wrote(1));
    EXPECT_EQ(read_file(out_dir() / "alias.bin"), data);
  }
}

TEST_F(Uudecode, begin_lines_and_names) {
  struct Case {
    std::string begin;
    int paranoid;
    const char* file;  // the file written, or null for none
    int own_result;    // result when the decoder reads the file itself
    int own_error;     // the result's error
  };
  const Case cases[] = {
      {"begin 644 my file.txt\n", 0, "my file.txt", 1, 0},
      {"begin 644 my file.txt\n", 1, "my_file.txt", 1, 0},
      {"begin 644\n", 0, "644", 1, 0},
      {"BEGIN 644 caps.bin\n", 0, "caps.bin", 1, 0},
      {"begin 999 odd.bin\n", 0, "odd.bin", 1, 0},
      {"begin 0 zero.bin\n", 0, "zero.bin", 1, 0},
      {"begin\t644\tname with tab\n", 0, "name with tab", 1, 0},
      {"begin 644    spaced.txt\n", 0, "spaced.txt", 1, 0},
      {"begin 644 crlf.txt\r\n", 0, "crlf.txt", 1, 0},
      {"begin 644 ../../evil.txt\n", 0, "evil.txt", 1, 0},
      {"begin 644 /etc/passwd\n", 0, "passwd", 1, 0},
      {"begin 644 C:\\dir\\win.txt\n", 0, "win.txt", 1, 0},
      {"begin 644 \"quoted.txt\"\n", 0, "quoted.txt", 1, 0},
      {"begin 644 ../\n", 0, "textfile0", 1, 0},
      {"begin 644 ..\n", 0, "textfile0", 1, 0},
      {"begin 644 .\n", 0, "textfile0", 1, 0},
      {"begin 644 dir/\n", 0, "textfile0", 1, 0},
      {"begin \n", 0, nullptr, 0, 0},
      {"begin\n", 0, nullptr, 0, 0},
      {"begin:644 colon.txt\n", 0, nullptr, 0, 0},
      {"begin-base64 644 b64.txt\n", 0, nullptr, 0, 0},
  };
  const std::string body = "#0V%T\n`\nend\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.begin + (c.paranoid ? " (paranoid)" : ""));
    names.paranoid = c.paranoid;
    const std::set<std::string> want =
        c.file ? std::set<std::string>{c.file} : std::set<std::string>{};

    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    run.part_names = output::PartNames{};  // a generated name is the run's first
    EXPECT_EQ(decode_file("hello\n" + c.begin + body), (UudecodeResult{c.own_result, c.own_error}));
    EXPECT_EQ(list_dir(out_dir()), want);
    EXPECT_STREQ(name.data(), "");
    if (c.file) {
      EXPECT_EQ(read_file(out_dir() / c.file), "Cat");
    }

    // Through a caller's stream one segment is looked for and its name is left behind.
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    run.part_names = output::PartNames{};
    MemoryStream in{"hello\n" + c.begin + body + "after\n", line_ends};
    name.fill('x');
    name.back() = '\0';
    EXPECT_EQ(formats::uudecode(uu, in.get(), line_ends, mime::default_reader_options, boundaries,
                                outputs, out().c_str(), "part", name.data(),
                                static_cast<int>(name.size()), 0, manifest, names, naming),
              wrote(c.file ? 1 : 0));
    EXPECT_STREQ(name.data(), c.file ? c.file : "");
    EXPECT_EQ(list_dir(out_dir()), want);
    // Nothing ever lands beside the output directory.
    EXPECT_EQ(list_dir(work.path()), (std::set<std::string>{"input.txt", "out"}));
  }
}

// Prose or code with a bare "begin" line does not hide the files that follow.
TEST_F(Uudecode, bare_begin_lines_are_passed_over) {
  const std::string later = segment("later.bin", "later");
  for (const std::string first : {"begin\n", "Begin  \r\n", "BEGIN\t\n"}) {
    SCOPED_TRACE(first);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    EXPECT_EQ(decode_file("program x;\n" + first + "  y := 1;\nend.\n" + later), wrote(1));
    EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"later.bin"}));
    EXPECT_EQ(read_file(out_dir() / "later.bin"), "later");

    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    MemoryStream in{first + later + "after\n", line_ends};
    EXPECT_EQ(decode_stream(in), wrote(1));
    EXPECT_STREQ(name.data(), "later.bin");
    EXPECT_EQ(in.next_line(), "end\n");  // the zero-count line ended the data
  }
}

// A file whose begin line names nothing that can be written is kept under the run's next
// generated name (with the run's prefix), and the files after it are still found under theirs.
TEST_F(Uudecode, unusable_begin_names_get_a_generated_name) {
  const std::string later = segment("later.bin", "later");
  for (const std::string begin_name : {".", "..", "...", "/", "x/", "../", "?", "a/b/"}) {
    SCOPED_TRACE(begin_name);
    naming.prefix = "pfx";
    const std::string text = segment(begin_name, "kept") + later;
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    run.part_names = output::PartNames{};
    EXPECT_EQ(decode_file(text), wrote(2));
    EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"pfx0", "later.bin"}));
    EXPECT_EQ(read_file(out_dir() / "pfx0"), "kept");
    EXPECT_EQ(read_file(out_dir() / "later.bin"), "later");
    EXPECT_EQ(run.part_names.count(), 1);

    // on a caller's stream the one file looked for is the nameless one; its name is left behind
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    MemoryStream in{text, line_ends};
    EXPECT_EQ(decode_stream(in), wrote(1));
    EXPECT_STREQ(name.data(), "pfx1");
    EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"pfx1"}));
    EXPECT_EQ(read_file(out_dir() / "pfx1"), "kept");
  }
}

// The dispatch hands over its stream in the middle of a multipart: the part ends at the next
// boundary line, and what follows belongs to the next part.
TEST_F(Uudecode, a_boundary_ends_the_part_on_a_caller_stream) {
  boundaries.push("XyZ");
  const std::string next = "Content-Type: text/plain\n\nnext part\n--XyZ--\n";
  struct Case {
    const char* what;
    std::string part;
    UudecodeResult result;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"no begin line", "just text\n", wrote(0), {}},
      {"segment cut by the boundary",
       "begin 644 cut.bin\n#0V%T\n",
       gave_up(formats::uudecode_short_file),
       {"cut.bin"}},
      {"complete segment", segment("ok.bin", "abc") + "trailer\n", wrote(1), {"ok.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    MemoryStream in{c.part + "--XyZ\n" + next, line_ends};
    EXPECT_EQ(decode_stream(in), c.result);
    if (c.result.files < 0) {
      EXPECT_EQ(in.next_line(), "Content-Type: text/plain\n");
    } else if (c.files.empty()) {
      EXPECT_EQ(in.next_line(), "Content-Type: text/plain\n");
    } else {
      EXPECT_EQ(in.next_line(), "end\n");
    }
    EXPECT_EQ(list_dir(out_dir()), c.files);
  }
  // A file of the decoder's own is one body: boundary lines in it are plain text.
  EXPECT_EQ(decode_file("--XyZ\n" + segment("own.bin", "own")), wrote(1));
  EXPECT_EQ(read_file(out_dir() / "own.bin"), "own");
}

TEST_F(Uudecode, segments_in_a_file_and_in_a_stream) {
  const std::string one = sample_bytes(100, 1), two = sample_bytes(5000, 2);
  const std::string text =
      "intro\n" + segment("one.bin", one) + "between\n" + segment("two.bin", two) + "outro\n";

  EXPECT_EQ(decode_file(text), wrote(2));
  EXPECT_EQ(read_file(out_dir() / "one.bin"), one);
  EXPECT_EQ(read_file(out_dir() / "two.bin"), two);
  EXPECT_STREQ(name.data(), "");

  // Own file, whole-file mode 0: still every segment.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file(text, 0), wrote(2));
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"one.bin", "two.bin"}));

  // Caller's stream, whole-file mode 0: one segment, the stream left after its end line.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  {
    MemoryStream in{text, line_ends};
    EXPECT_EQ(decode_stream(in), wrote(1));
    EXPECT_STREQ(name.data(), "one.bin");
    EXPECT_EQ(in.next_line(), "end\n");  // left after the zero-count line that ended the data
    EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"one.bin"}));
  }
  {
    MemoryStream in{"begin 644 e.bin\n#0V%T\nend\nnext\n", line_ends};
    EXPECT_EQ(decode_stream(in), wrote(1));
    EXPECT_EQ(in.next_line(), "next\n");
  }
  // Caller's stream, whole-file mode 1: every segment.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  {
    MemoryStream in{text, line_ends};
    EXPECT_EQ(decode_stream(in, 1), wrote(2));
    EXPECT_EQ(read_file(out_dir() / "two.bin"), two);
    EXPECT_STREQ(name.data(), "");
  }
  // No begin line at all: nothing written, the whole input read.
  {
    MemoryStream in{"just text\n--boundary\nmore\n", line_ends};
    EXPECT_EQ(decode_stream(in), wrote(0));
    EXPECT_STREQ(name.data(), "");
    EXPECT_EQ(in.next_line(), "<none>");
    EXPECT_TRUE(in.get()->at_end());
  }
}

TEST_F(Uudecode, what_ends_a_segment) {
  std::string cat_and_a = "Cat";
  for (int i = 0; i < 15; ++i) cat_and_a += "\x86\x18\x61";  // "AAAA" is 0x86 0x18 0x61
  struct Case {
    const char* name;
    std::string text;
    std::string first;  // bytes of the first file
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"grave then end", "begin 644 a\n#0V%T\n`\nend\n", "Cat", {"a"}},
      {"space then end", "begin 644 a\n#0V%T\n \nend\n", "Cat", {"a"}},
      {"end right after data", "begin 644 a\n#0V%T\nend\n", "Cat", {"a"}},
      {"END in capitals", "begin 644 a\n#0V%T\nEND\n", "Cat", {"a"}},
      // A data line that starts with the letters of end ends the data, even when meant as data.
      {"data line starting eNd", "begin 644 a\n#0V%T\neNdXXXX\n#0V%T\n`\nend\n", "Cat", {"a"}},
      {"blank line", "begin 644 a\n#0V%T\n\nend\n", "Cat", {"a"}},
      {"blank CRLF line", "begin 644 a\r\n#0V%T\r\n\r\nend\r\n", "Cat", {"a"}},
      // The line end of a line cut at the reader's limit comes back alone: it ends the data
      // whether it is LF or CR LF.
      {"line end left from an over-long line",
       "begin 644 a\n#0V%T\nM" + std::string(1022, 'A') + "\n#0V%T\n`\nend\n",
       cat_and_a,
       {"a"}},
      {"CR LF left from an over-long line",
       "begin 644 a\r\n#0V%T\r\nM" + std::string(1022, 'A') + "\r\n#0V%T\r\n`\r\nend\r\n",
       cat_and_a,
       {"a"}},
      {"next begin without end",
       "begin 644 a\n#0V%T\n`\nbegin 644 b\n#0V%T\n`\nend\n",
       "Cat",
       {"a", "b"}},
      // The end line may be the last bytes of the input.
      {"end without line end", "begin 644 a\n#0V%T\n`\nend", "Cat", {"a"}},
      {"grave without line end", "begin 644 a\n#0V%T\n`", "Cat", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    EXPECT_EQ(decode_file(c.text), wrote(static_cast<int>(c.files.size())));
    EXPECT_EQ(list_dir(out_dir()), c.files);
    EXPECT_EQ(read_file(out_dir() / "a"), c.first);
  }
}

TEST_F(Uudecode, input_that_ends_inside_a_segment) {
  const std::string data = sample_bytes(9000);
  const std::string lines = uu_lines(data);
  // Cut after 150 full data lines (6750 bytes): more than one buffer's worth, and some waiting.
  std::size_t cut = 0;
  for (int i = 0; i < 150; ++i) cut = lines.find('\n', cut) + 1;

  EXPECT_EQ(decode_file("begin 644 cut.bin\n" + lines.substr(0, cut)),
            gave_up(formats::uudecode_short_file));
  EXPECT_STREQ(name.data(), "cut.bin");
  // Every byte decoded before the cut is kept.
  EXPECT_EQ(read_file(out_dir() / "cut.bin"), data.substr(0, 150 * 45));

  // A later short segment does not take the earlier file with it.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file(segment("whole.bin", data) + "begin 644 part.bin\n" + lines.substr(0, 61)),
            gave_up(formats::uudecode_short_file));
  EXPECT_STREQ(name.data(), "part.bin");
  EXPECT_EQ(read_file(out_dir() / "whole.bin"), data);
  EXPECT_EQ(read_file(out_dir() / "part.bin"), data.substr(0, 45));

  // Begin line and nothing else.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file("begin 644 empty.bin\n"), gave_up(formats::uudecode_short_file));
  EXPECT_EQ(read_file(out_dir() / "empty.bin"), "");
}

TEST_F(Uudecode, files_that_cannot_be_opened) {
  EXPECT_EQ(decode_path(work / "missing"), gave_up(formats::uudecode_open_failed));

  // The output directory is missing: the segment is read past, and its name is not left behind
  // for a follow-up, as no file of that name was written.
  const auto in = work / "input.txt";
  write_file(in, segment("lost.bin", "abc"));
  EXPECT_EQ(formats::uudecode(uu, nullptr, line_ends, mime::default_reader_options, boundaries,
                              outputs, (work / "nodir").c_str(), in.c_str(), name.data(),
                              static_cast<int>(name.size()), 1, manifest, names, naming),
            gave_up(formats::uudecode_open_failed));
  EXPECT_STREQ(name.data(), "");
  EXPECT_FALSE(fs::exists(work / "nodir"));

  // A path longer than the path buffer is refused, not cut to some other name.
  fs::path deep = work.path();
  while (deep.string().size() < 900) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string long_name(120, 'n');
  write_file(in, segment(long_name, "abc"));
  EXPECT_EQ(formats::uudecode(uu, nullptr, line_ends, mime::default_reader_options, boundaries,
                              outputs, deep.c_str(), in.c_str(), name.data(),
                              static_cast<int>(name.size()), 1, manifest, names, naming),
            gave_up(formats::uudecode_open_failed));
  EXPECT_TRUE(list_dir(deep).empty());
}

TEST_F(Uudecode, oversized_lines_and_names) {
  // A data line longer than the reader's limit arrives in pieces; each piece is a data line.
  std::string line(1, 'M');
  line.append(2999, 'A').append(1, '\n');
  std::string err = testing_support::capture_stderr(
      [&] { EXPECT_EQ(decode_file("begin 644 long.bin\n" + line + "`\nend\n"), wrote(1)); });
  // 'A' is the value 33: pieces of 1023, 1023 and 955 characters give 45 + 33 + 33 bytes.
  EXPECT_EQ(read_file(out_dir() / "long.bin").size(), 111U);
  EXPECT_NE(err.find("UUENCODE_decode_uu:WARNING: Excessive length line\n"), std::string::npos)
      << err;

  // A name longer than the caller's buffer is cut to fit it.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  const std::string long_name(1500, 'x');
  EXPECT_EQ(decode_file(segment(long_name, "abc")), wrote(1));
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{std::string(128, 'x')}));

  // A small name buffer bounds the name as well.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  MemoryStream stream{segment("abcdefghij.txt", "abc"), line_ends};
  std::array<char, 8> small{};
  EXPECT_EQ(formats::uudecode(uu, stream.get(), line_ends, mime::default_reader_options, boundaries,
                              outputs, out().c_str(), "p", small.data(),
                              static_cast<int>(small.size()), 0, manifest, names, naming),
            wrote(1));
  EXPECT_STREQ(small.data(), "abc.txt");  // the stem is shortened, the extension stays
  EXPECT_EQ(read_file(out_dir() / "abc.txt"), "abc");
}

TEST_F(Uudecode, report_of_each_file) {
  const std::string text = segment("r1.bin", "one") + segment("r2.bin", "two");
  const std::string p1 = (out_dir() / "r1.bin").string(), p2 = (out_dir() / "r2.bin").string();

  // Quiet without verbosity.
  std::string err =
      testing_support::capture_stderr([&] { EXPECT_EQ(decode_file(text), wrote(2)); });
  EXPECT_EQ(err, "");

  uu.verbosity = 1;
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  err = testing_support::capture_stderr([&] { EXPECT_EQ(decode_file(text), wrote(2)); });
  EXPECT_EQ(err, "Decoded: " + p1 + "\nDecoded: " + p2 + "\n");

  using Calls = std::vector<std::pair<std::string, std::string>>;
  uu.report_fn = record_report;
  for (const int contenttype : {0, 1}) {
    SCOPED_TRACE(contenttype);
    uu.verbose_contenttype = contenttype;
    reports.clear();
    fs::remove_all(out_dir());
    fs::create_directory(out_dir());
    err = testing_support::capture_stderr([&] { EXPECT_EQ(decode_file(text), wrote(2)); });
    EXPECT_EQ(err, "");
    const std::string type = contenttype ? "uuencoded" : "<null>";
    EXPECT_EQ(reports, (Calls{{p1, type}, {p2, type}}));
  }

  // A short segment is not reported.
  reports.clear();
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file("begin 644 short.bin\n#0V%T\n"), gave_up(formats::uudecode_short_file));
  EXPECT_TRUE(reports.empty());
}

TEST_F(Uudecode, same_name_twice_and_existing_files) {
  const std::string text = segment("dup.txt", "first") + segment("dup.txt", "second");
  uu.verbosity = 1;
  uu.report_fn = record_report;

  // Unique names: two files, the second under a new name that the report gives.
  EXPECT_EQ(decode_file(text), wrote(2));
  auto files = list_dir(out_dir());
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(read_file(out_dir() / "dup.txt"), "first");
  files.erase("dup.txt");
  const std::string second = *files.begin();
  EXPECT_EQ(read_file(out_dir() / second), "second");
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].first, (out_dir() / "dup.txt").string());
  EXPECT_EQ(reports[1].first, (out_dir() / second).string());

  // An existing file is never replaced; the name left behind is the one written.
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  write_file(out_dir() / "have.txt", "precious");
  {
    MemoryStream in{segment("have.txt", "new"), line_ends};
    EXPECT_EQ(decode_stream(in), wrote(1));
  }
  EXPECT_EQ(read_file(out_dir() / "have.txt"), "precious");
  EXPECT_STRNE(name.data(), "have.txt");
  EXPECT_EQ(read_file(out_dir() / name.data()), "new");
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"have.txt", name.data()}));

  // Overwriting: the second file replaces the first.
  run.settings.set_unique_names(0);
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file(text), wrote(2));
  EXPECT_EQ(list_dir(out_dir()), (std::set<std::string>{"dup.txt"}));
  EXPECT_EQ(read_file(out_dir() / "dup.txt"), "second");
}

TEST_F(Uudecode, links_at_the_target_name_are_never_written_through) {
  const auto outside = work / "outside.txt";
  for (const int unique : {1, 0}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(testing::Message() << "unique " << unique << " dangling " << dangling);
      run.settings.set_unique_names(unique);
      fs::remove_all(out_dir());
      fs::create_directory(out_dir());
      fs::remove(outside);
      if (!dangling) write_file(outside, "outside");
      fs::create_symlink(outside, out_dir() / "link.txt");

      EXPECT_EQ(decode_file(segment("link.txt", "payload")), wrote(1));
      if (dangling) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
      } else {
        EXPECT_EQ(read_file(outside), "outside");
      }
      if (unique) {
        // The link stays and the data goes to another name.
        EXPECT_TRUE(fs::is_symlink(out_dir() / "link.txt"));
        auto files = list_dir(out_dir());
        ASSERT_EQ(files.size(), 2U);
        files.erase("link.txt");
        EXPECT_EQ(read_file(out_dir() / *files.begin()), "payload");
      } else {
        // The link is replaced by a regular file.
        EXPECT_FALSE(fs::is_symlink(out_dir() / "link.txt"));
        EXPECT_EQ(read_file(out_dir() / "link.txt"), "payload");
      }
    }
  }
}

TEST_F(Uudecode, double_cr_mode_reads_lines_ended_by_cr) {
  const std::string text = "begin 644 cr.txt\r#0V%T\r`\rend\r";
  uu.double_cr_mode = 1;
  EXPECT_EQ(decode_file(text), wrote(1));
  EXPECT_EQ(read_file(out_dir() / "cr.txt"), "Cat");

  // Without it a file written from an LF message is read as that message is: the whole input is
  // one line, the begin line, and no data after it.
  uu.double_cr_mode = 0;
  line_ends.set_cr_breaks(0);
  line_ends.decide(false);
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file(text), gave_up(formats::uudecode_short_file));

  // A file written from a CR message is read with CR line ends, as the message was.
  line_ends.decide(true);
  fs::remove_all(out_dir());
  fs::create_directory(out_dir());
  EXPECT_EQ(decode_file(text), wrote(1));
  EXPECT_EQ(read_file(out_dir() / "cr.txt"), "Cat");
}

TEST_F(Uudecode, search_ignores_the_switch_and_the_permissions) {
  uu.decode = 0;
  EXPECT_EQ(decode_file(segment("off.bin", "xyz")), wrote(1));
  EXPECT_EQ(read_file(out_dir() / "off.bin"), "xyz");
}

TEST_F(Uudecode, file_probe_looks_at_twenty_lines) {
  auto lines = [](int before) {
    std::string s;
    for (int i = 0; i < before; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  struct Case {
    std::string text;
    int want;
  };
  const Case cases[] = {
      {segment("a", "x"), 1},
      {lines(19) + segment("a", "x"), 1},
      {lines(20) + segment("a", "x"), 0},
      {"begin 999 a\n#0V%T\n`\nend\n", 0},
      {"begin 644\n", 1},
      {"begin-base64 644 a\n", 0},
      {"", 0},
  };
  const auto path = work / "probe.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    write_file(path, c.text);
    EXPECT_EQ(formats::is_file_uuencoded(uu, path.c_str()), c.want);
  }
  uu.decode = 0;
  write_file(path, segment("a", "x"));
  EXPECT_EQ(formats::is_file_uuencoded(uu, path.c_str()), 0);

  const std::string missing = (work / "missing").string();
  int result = 0;
  const std::string err = testing_support::capture_stderr(
      [&] { result = formats::is_file_uuencoded(uu, missing.c_str()); });
  EXPECT_EQ(result, -1);
  const std::string message = "UUENCODE_is_file_uuencoded:ERROR: cannot open file '" + missing +
                              "' for reading (No such file or directory)\n";
  EXPECT_EQ(err.rfind("uuencode:", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.find(':', 9) + 1), message) << err;
}

// Every file written goes to the manifest the decoder is given, at the level that manifest holds,
// a file cut short too, followed by the anomaly record that says so.
TEST_F(Uudecode, every_file_written_is_listed_in_the_manifest_given) {
  ScratchDir records;
  std::FILE* stream = std::fopen((records / "manifest").c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  manifest.set_stream(stream);
  manifest.set_level(3);
  EXPECT_EQ(decode_file(segment("../a.txt", "one") + "begin 644 short.bin\n#0V%T\n"),
            gave_up(formats::uudecode_short_file));
  std::fclose(stream);
  EXPECT_EQ(
      read_file(records / "manifest"),
      "{\"file\":\"a.txt\",\"original\":\"../a.txt\",\"names\":[{\"name\":\"../"
      "a.txt\",\"from\":\"uuencode\"}],\"content_type\":null,"
      "\"encoding\":\"uuencode\",\"source\":\"uudecoded\",\"level\":3,\"message\":null,\"size\":3,"
      "\"removed\":false}\n"
      "{\"file\":\"short.bin\",\"original\":\"short.bin\",\"names\":[{\"name\":\"short.bin\","
      "\"from\":\"uuencode\"}],\"content_type\":null,"
      "\"encoding\":\"uuencode\",\"source\":\"uudecoded\",\"level\":3,\"message\":null,\"size\":3,"
      "\"removed\":false}\n"
      // the segment cut short before its end line
      "{\"type\":\"anomaly\",\"anomaly\":\"uuencode-truncated\",\"level\":3,\"message\":null,"
      "\"file\":\"short.bin\",\"values\":[]}\n");
}

}  // namespace
