// What becomes of a file the engine has written: the uuencoded files inside a text or raw body
// (and the TNEF container of a uudecoded winmail.dat), the TNEF container of an application/
// ms-tnef part, an MHT archive, a message saved as a file, an attachment or plain body that is
// itself a message, and the double-CR file saved while a header block was read. Files that are
// unpacked again go back to the driver through the Reunpack seam only.
#pragma once

#include "formats/uuencode.h"
#include "unpack/reunpack.h"

namespace mailvex::mime {
struct PartHeaders;
}  // namespace mailvex::mime

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

struct Run;

// What a text or raw body writer leaves for its follow-up.
struct WrittenBody {
  int result = 0;
  bool uuencoded = false;  // a uuencode begin line was written
};

// 1 when the output file at `path` looks like a mail message (mime::looks_like_message over its
// first bytes, taken from the record of the file written last when that is the file, else read
// from the file); 0 otherwise and when it cannot be read (an ERROR unless quiet).
int probe_message_file(const Run& run, const char* path) noexcept;

// The generated names of the run, in its plain form, for the uudecoded files whose begin line
// names nothing usable.
formats::UudecodeNaming uudecode_naming(Run& run) noexcept;

// The two kinds of entity that hold a further entity of their own.
enum class Embedded { multipart, message };

// True when the part's file or name has ".mht" in it: such a file is unpacked as an MHT archive
// after the part (when MHT decoding is on), and never handed to the message test.
bool has_mht_name(const mime::PartHeaders* hinfo) noexcept;

class FollowUps {
 public:
  FollowUps(Run& run, Reunpack& again) noexcept : run_(run), again_(again) {}

  // After the text writer: the uuencoded files of a body that held a begin line (a winmail.dat
  // among them goes on to the TNEF decoder). The writer's result, or 0 once they are decoded, or
  // -1 when the uudecoder failed.
  int after_text(const char* dir, mime::PartHeaders* hinfo, const WrittenBody& body) noexcept;
  // After the raw writer: as after_text, but the result is the uudecoder's count of files.
  int after_raw(const char* dir, mime::PartHeaders* hinfo, const WrittenBody& body) noexcept;
  // After the dispatch wrote a part whole or in part: an application/ms-tnef part goes to the
  // TNEF decoder, a file with an MHT name is unpacked one level deeper.
  void after_part(const char* dir, mime::PartHeaders* hinfo, output::NamelessFiles* list) noexcept;
  // After a normal attachment of a multipart: unpacked one level deeper when it is a message.
  void after_attachment(const char* dir, const mime::PartHeaders* hinfo, int level,
                        output::NamelessFiles* list) noexcept;
  // After an embedded message or container was saved under its name: hinfo's filename becomes
  // the file's path, and the file is unpacked at the same level unless the dispatch unpacked it
  // as an MHT archive already.
  void after_embedded(Embedded kind, const char* dir, mime::PartHeaders* hinfo, int level,
                      output::NamelessFiles* list) noexcept;
  // After a boundary-less body: unpacked at the same level when it is a message (with the
  // qmail-bounce check of the header reader on while it is, when that is set).
  void after_plain_body(const char* dir, mime::PartHeaders* hinfo, int level,
                        output::NamelessFiles* list) noexcept;
  // After a header block that saved a double-CR file: that file is taken and decoded, and the
  // lone-CR flag of the run is cleared.
  void after_double_cr(const char* dir, mime::PartHeaders* hinfo, int level) noexcept;
  // Decodes the double-CR file `file`: unpacked as a new run when it is a message (its result),
  // else its uuencoded files are decoded (0). `hinfo` is not changed.
  int after_double_cr_file(const char* file, const char* dir, const mime::PartHeaders* hinfo,
                           int level) noexcept;

 private:
  Run& run_;
  Reunpack& again_;
};

}  // namespace mailvex::unpack
