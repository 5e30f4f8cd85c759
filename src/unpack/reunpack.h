// The one way back into the driver: a file the engine has written is unpacked again through
// this seam, so that what a written file becomes is decided without knowing how streams are
// opened and bounded.
#pragma once

namespace mailvex::output {
class NamelessFiles;
}  // namespace mailvex::output

namespace mailvex::unpack {

class Reunpack {
 public:
  // Unpacks the saved file `path` of the output directory `dir` as a stream of the run at
  // `level`, its generated names going to `list`. Its result does not change where the stream
  // that saved it stands; it is returned for the caller's debug lines only.
  virtual int unpack_saved(const char* dir, const char* path, int level,
                           output::NamelessFiles* list) noexcept = 0;
  // Unpacks `path` the way the top call does: with a nameless list of its own, as a mailbox when
  // the run reads mailboxes.
  virtual int unpack_as_new_run(const char* dir, const char* path, int level) noexcept = 0;

 protected:
  ~Reunpack() = default;
};

}  // namespace mailvex::unpack
