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

// A counted value of a property list as the layout places it: its tag, its index among the
// property's values, and its bytes (cut where the list ends).
struct ListValue {
  std::uint32_t tag;
  std::uint32_t index;
  std::string bytes;
};

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The counted values of the property list `p`, walked the way MS-OXTNEF lays lists out; the
// walk ends where something does not fit or a type is not known.
std::vector<ListValue> reference_walk(const std::uint8_t* p, std::size_t n) {
  std::vector<ListValue> out;
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& x) {
    if (n - at < 4) return false;
    x = le32(p + at);
    at += 4;
    return true;
  };
  std::uint32_t count = 0;
  if (!u32(count)) return out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t tag = 0;
    if (!u32(tag)) return out;
    if ((tag >> 16) >= 0x8000) {  // a named property: GUID, kind, id or UTF-16 name
      if (n - at < 16) return out;
      at += 16;
      std::uint32_t kind = 0;
      std::uint32_t x = 0;
      if (!u32(kind) || kind > 1 || !u32(x)) return out;
      if (kind == 1) {
        const std::uint64_t skip = (static_cast<std::uint64_t>(x) + 3) & ~std::uint64_t{3};
        if (n - at < skip) return out;
        at += static_cast<std::size_t>(skip);
      }
    }
    const std::uint32_t type = tag & 0xFFFF & ~std::uint32_t{0x1000};  // the multi-valued bit off
    std::size_t width = 0;
    switch (type) {
      case 0x02:
      case 0x03:
      case 0x04:
      case 0x0A:
      case 0x0B:
        width = 4;
        break;
      case 0x05:
      case 0x06:
      case 0x07:
      case 0x14:
      case 0x40:
        width = 8;
        break;
      case 0x48:
        width = 16;
        break;
      default:
        break;
    }
    const bool counted = type == 0x1E || type == 0x1F || type == 0x102 || type == 0x0D;
    if (width == 0 && !counted) return out;
    std::uint32_t values = 1;
    if ((counted || (tag & 0x1000) != 0) && !u32(values)) return out;
    for (std::uint32_t v = 0; v < values; ++v) {
      if (!counted) {
        if (n - at < width) return out;
        at += width;
        continue;
      }
      std::uint32_t length = 0;
      if (!u32(length)) return out;
      const std::size_t have = std::min<std::size_t>(length, n - at);
      out.push_back({tag, v, std::string(reinterpret_cast<const char*>(p + at), have)});
      if (have < length) return out;
      const std::uint64_t skip = (static_cast<std::uint64_t>(length) + 3) & ~std::uint64_t{3};
      at += static_cast<std::size_t>(std::min<std::uint64_t>(skip, n - at));
    }
  }
  return out;
}

// With the list alone in the stream, what it must write: for a message's list, one RTF body
// per PR_RTF_COMPRESSED and nothing else; for an attachment's, the bytes of its first data
// value, as they stand, among the files written (an embedded message adds its own).
void check_against_reference(bool attachment, const std::uint8_t* p, std::size_t n,
                             const Files& files) {
  const std::vector<ListValue> values = reference_walk(p, n);
  std::size_t bodies = 0;
  const ListValue* data = nullptr;
  for (const auto& v : values) {
    if (v.tag == 0x10090102 && v.index == 0) ++bodies;
    if ((v.tag == 0x37010102 || v.tag == 0x3701000D) && v.index == 0 && data == nullptr) {
      data = &v;
    }
  }
  if (!attachment) {
    if (files.size() != bodies) std::abort();
    for (const auto& f : files) {
      if (f.first.rfind("QOF_", 0) != 0) std::abort();
    }
    return;
  }
  if (data == nullptr || data->bytes.empty()) {
    if (!files.empty()) std::abort();  // an attachment without data writes nothing
    return;
  }
  bool found = false;
  for (const auto& f : files) found = found || f.second == data->bytes;
  if (!found) std::abort();
}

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
  if ((shape & 0x0E) == 0) check_against_reference((shape & 1) != 0, props, props_size, first);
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
