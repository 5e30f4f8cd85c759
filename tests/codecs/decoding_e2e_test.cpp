// Quoted-printable and base64 bodies and encoded words of whole messages, run through the
// mailvex binary: what the recipient would see is what is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_mailvex;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

const std::string head =
    "From: sender@example.com\n"
    "To: rcpt@example.com\n"
    "Subject: parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"BB\"\n\n";

struct MailRun {
  ScratchDir work;
  fs::path out() const { return work / "out"; }
  testing_support::RunResult run(const std::string& message) {
    write_file(work / "msg.eml", message);
    fs::create_directory(out());
    return run_mailvex({"-i", (work / "msg.eml").string(), "-d", out().string()});
  }
};

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Senders that do not escape "=" write it as it is; only "=" and two hex digits is an escape, in
// the body and in the Q word of the name. The last line ends in a soft line break.
TEST(DecodingEndToEnd, quoted_printable_keeps_an_equals_sign_without_two_hex_digits) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n"
      "a=3Db =3d c x=4g y=\"\"\n"
      "soft=\n"
      "break end=4\n"
      "last=\n";
  const std::string want = "<?xml version=\"1.0\"?>\na=b = c x=4g y=\"\"\nsoftbreak end=4\nlast";
  for (const bool crlf_lines : {false, true}) {
    SCOPED_TRACE(crlf_lines ? "CR LF" : "LF");
    const std::string message =
        head +
        "--BB\nContent-Type: text/plain; name=\"=?iso-8859-1?Q?r=E9sum=e9_=4g_v=3D1.txt?=\"\n"
        "Content-Transfer-Encoding: quoted-printable\n\n" +
        body + "--BB--\n";
    MailRun m;
    const auto r = m.run(crlf_lines ? crlf(message) : message);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string name = "r\xE9sum\xE9 =4g v=1.txt";
    ASSERT_EQ(list_dir(m.out()).count(name), 1u) << r.out;
    EXPECT_EQ(read_file(m.out() / name), crlf_lines ? crlf(want) : want);
  }
}

// A last group of two or three characters without its padding gives its bytes, before a
// boundary line and at the end of the input; one character alone gives nothing.
TEST(DecodingEndToEnd, base64_last_group_without_padding_is_written) {
  const auto part = [](const std::string& name, const std::string& data) {
    return "--BB\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + data;
  };
  {
    MailRun m;
    const auto r = m.run(head + part("three.bin", "SGVsbG8gd29y\nbGQ\n") +
                         part("two.bin", "SGVsbG8gd29y\r\nbA\r\n") +
                         part("one.bin", "SGVsbG8gd29y\nb\n") + "--BB--\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(m.out() / "three.bin"), "Hello world");
    EXPECT_EQ(read_file(m.out() / "two.bin"), "Hello worl");
    EXPECT_EQ(read_file(m.out() / "one.bin"), "Hello wor");
  }
  {
    MailRun m;
    const auto r = m.run(head + part("end.bin", "SGVsbG8"));
    EXPECT_EQ(read_file(m.out() / "end.bin"), "Hello") << r.err;
  }
}
