// The TNEF property list walk (named properties, multi-valued and counted types, attachment data
// and names held in properties), reached directly: the input after its first byte is a property
// list, put into a well-formed stream as the data of one attMsgProps or attAttachment record.
// The first byte's bits: 1, the record is attAttachment (else attMsgProps); 2, an attAttachData
// record comes before it; 4, an attAttachTitle record comes before it; 8, a second attachment
// (attAttachRendData and the same record again) follows.
// Checked: nothing is written outside the output directory, and only plain files in it; the
// decode is deterministic (two runs write the same files with the same bytes); every attachment
// written holds bytes of the stream as they stand there.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "formats/tnef.h"
#include "fuzz_support.h"

using namespace mailvex;

namespace {

void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void put_record(std::vector<std::uint8_t>& v, std::uint32_t id, const std::uint8_t* data,
                std::size_t size) {
  v.push_back(0x02);
  put_le32(v, id);
  put_le32(v, static_cast<std::uint32_t>(size));
  v.insert(v.end(), data, data + size);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  v.push_back(static_cast<std::uint8_t>(sum));
  v.push_back(static_cast<std::uint8_t>(sum >> 8));
}

using Files = std::map<std::string, std::string>;

// Decodes `stream` into a fresh directory; the files written, by name.
Files decode(const std::vector<std::uint8_t>& stream) {
  fuzz_support::Scratch work;
  const auto out = work.path() / "out";
  std::filesystem::create_directory(out);
  unpack::Run run;
  fuzz_support::init_engine(run, 1);
  {
    // an exact-size copy, so that the address sanitizer sees any read past the stream
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(stream.size(), 1)]);
    std::copy(stream.begin(), stream.end(), copy.get());
    formats::TnefReader reader(run.settings.tnef, run.tnef_names, run.output_dir, out.c_str(),
                               run.manifest, run.settings.name_filter);
    reader.decode(copy.get(), static_cast<int>(stream.size()));
  }
  for (const auto& e : std::filesystem::directory_iterator(work.path())) {
    if (e.path().filename() != "out") std::abort();  // written beside the output directory
  }
  Files files;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    if (!e.is_regular_file() || e.is_symlink()) std::abort();
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t shape = data[0];
  const std::uint8_t* props = data + 1;
  const std::size_t props_size = size - 1;
  const std::uint32_t list_record = (shape & 1) != 0 ? 0x00069005 : 0x00069003;

  std::vector<std::uint8_t> stream = {0x78, 0x9F, 0x3E, 0x22, 0x01, 0x00};
  static constexpr std::uint8_t rend[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr char title[] = "TITLE.TXT";
  static constexpr char body[] = "record data";
  put_record(stream, 0x00069002, rend, sizeof rend);
  if ((shape & 4) != 0) {
    put_record(stream, 0x00018010, reinterpret_cast<const std::uint8_t*>(title), sizeof title);
  }
  if ((shape & 2) != 0) {
    put_record(stream, 0x0006800F, reinterpret_cast<const std::uint8_t*>(body), sizeof body - 1);
  }
  put_record(stream, list_record, props, props_size);
  if ((shape & 8) != 0) {
    put_record(stream, 0x00069002, rend, sizeof rend);
    put_record(stream, list_record, props, props_size);
  }

  const Files first = decode(stream);
  if (decode(stream) != first) std::abort();  // not deterministic
  const std::string all(stream.begin(), stream.end());
  for (const auto& [name, bytes] : first) {
    if (name.rfind("QOF_", 0) == 0) {
      // an RTF body: decompressed, it is at most what the LZFu data can expand to
      if (bytes.size() > 9 * stream.size() + 256) std::abort();
      continue;
    }
    const std::boyer_moore_horspool_searcher search(bytes.begin(), bytes.end());
    if (std::search(all.begin(), all.end(), search) == all.end()) {
      std::abort();  // data that is not the stream's
    }
  }
  return 0;
}
