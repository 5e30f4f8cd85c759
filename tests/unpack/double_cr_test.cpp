#include <gtest/gtest.h>

#include "testing.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A header line that ends in CR CR carries uuencoded data whose lines are separated by lone CRs.
// Decoding that data must not change how the body after the header block is read: a CR inside
// a preamble line is not a line end there, so "abc CR --b" does not end the preamble.
TEST(DoubleCR, uudecoded_data_leaves_the_body_read_with_lf_breaks) {
  ScratchDir dir;
  const auto msg = dir / "in.eml";
  write_file(msg,
             "Subject: x\r\rbegin 644 a.txt\r#86)C\r`\rend\n"
             "Content-Type: multipart/mixed; boundary=b\n"
             "\n"
             "abc\r--b\n"
             "--b\n"
             "Content-Type: text/plain; name=t.txt\n"
             "\n"
             "part\n"
             "--b--\n");
  const auto out = dir / "out";
  const auto r = testing_support::run_mailvex({"-i", msg.string(), "-d", out.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(out / "a.txt"), "abc");
  EXPECT_EQ(read_file(out / "textfile0"), "abc\r--b\n");
  EXPECT_EQ(read_file(out / "t.txt"), "part\n");
}

}  // namespace
