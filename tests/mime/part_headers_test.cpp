/*
 * Pins the range rule of content_type_in_group: a code is in a group, and 1 comes back, when it
 * lies 1 to 98 above the group's base; otherwise 0. The first test uses bare numbers, the second
 * the named codes.
 */
#include "mime/part_headers.h"

#include <gtest/gtest.h>

using namespace mailvex;

TEST(ContentTypeInGroup, codes_above_the_base_up_to_98_more) {
  struct Case {
    int base, code, want;
  };
  // The last two rows reach the ends of int: 2147483600 + 98 does not fit, though the code is only
  // 47 above its base, and neither does 2147483647 minus -2147483647.
  const Case cases[] = {{100, 100, 0},
                        {100, 101, 1},
                        {100, 106, 1},
                        {100, 198, 1},
                        {100, 199, 0},
                        {100, 99, 0},
                        {100, 0, 0},
                        {100, -1, 0},
                        {200, 201, 1},
                        {200, 203, 1},
                        {200, 101, 0},
                        {0, 98, 1},
                        {0, 99, 0},
                        {2147483600, 2147483647, 1},
                        {-2147483647, 2147483647, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << "," << c.code);
    EXPECT_EQ(mime::content_type_in_group(c.base, c.code), c.want);
  }
}

TEST(ContentTypeInGroup, every_multipart_code_lies_in_the_multipart_group) {
  for (const int code : {mime::CTYPE_MULTIPART_MIXED, mime::CTYPE_MULTIPART_APPLEDOUBLE,
                         mime::CTYPE_MULTIPART_RELATED, mime::CTYPE_MULTIPART_ALTERNATIVE,
                         mime::CTYPE_MULTIPART_REPORT, mime::CTYPE_MULTIPART_SIGNED}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(mime::content_type_in_group(mime::CTYPE_MULTIPART, code), 1);
  }
  // CTYPE_MULTIPART is listed here because a group does not hold its own base.
  for (const int code : {mime::CTYPE_UNSPECIFIED, mime::CTYPE_UNKNOWN, mime::CTYPE_MULTIPART,
                         mime::CTYPE_TEXT, mime::CTYPE_TEXT_PLAIN, mime::CTYPE_RFC822,
                         mime::CTYPE_TNEF, mime::CTYPE_APPLEFILE, mime::CTYPE_OCTET_STREAM}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(mime::content_type_in_group(mime::CTYPE_MULTIPART, code), 0);
  }
}
