// Unpacks TNEF containers (winmail.dat): the attachments and the compressed RTF body.
#pragma once
#include <cstdint>

#include "output/reporter.h"

namespace mailvex::output {
class Manifest;
struct NameFilterOptions;
}  // namespace mailvex::output

namespace mailvex::formats {

void tnef_init() noexcept;
void set_tnef_debug(int level) noexcept;
void set_tnef_verbosity(int level) noexcept;
void set_tnef_verbose_contenttype(int level) noexcept;
void set_tnef_decode(int flag) noexcept;
void set_tnef_report_fn(output::ReportFn fn) noexcept;
void set_tnef_dir(const char* dir) noexcept;

// Every file written is listed in `manifest`; attachment titles are cleaned as `names` say.
int unpack_tnef_file(const char* path, output::Manifest& manifest,
                     const output::NameFilterOptions& names) noexcept;
int decode_tnef(const std::uint8_t* stream, int size, output::Manifest& manifest,
                const output::NameFilterOptions& names) noexcept;
int read_tnef_attribute(const std::uint8_t* record, output::Manifest& manifest,
                        const output::NameFilterOptions& names) noexcept;
int decode_mapi_props(const std::uint8_t* data, output::Manifest& manifest) noexcept;
int save_tnef_attachment(const char* name, const std::uint8_t* data, std::uint32_t size,
                         output::Manifest& manifest) noexcept;
std::uint32_t read_u32(const std::uint8_t* p) noexcept;
std::uint32_t read_u16(const std::uint8_t* p) noexcept;

}  // namespace mailvex::formats
