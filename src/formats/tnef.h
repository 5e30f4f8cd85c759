// Unpacks TNEF containers (winmail.dat): the attachments and the compressed RTF body.
#pragma once
#include <cstdint>

#include "unpack/unpack.h"

void TNEF_init() noexcept;
void TNEF_set_debug(int level) noexcept;
void TNEF_set_verbosity(int level) noexcept;
void TNEF_set_verbosity_contenttype(int level) noexcept;
void TNEF_set_decode(int flag) noexcept;
void TNEF_set_filename_report_fn(MIME_report_fn fn) noexcept;
void TNEF_set_path(const char* dir) noexcept;

int TNEF_main(const char* path) noexcept;
int TNEF_decode_tnef(const std::uint8_t* stream, int size) noexcept;
int TNEF_read_attribute(const std::uint8_t* record) noexcept;
int TNEF_decode_mapi_props(const std::uint8_t* data) noexcept;
int TNEF_save_attach_data(const char* name, const std::uint8_t* data, std::uint32_t size) noexcept;
std::uint32_t TNEF_read_32(const std::uint8_t* p) noexcept;
std::uint32_t TNEF_read_16(const std::uint8_t* p) noexcept;
