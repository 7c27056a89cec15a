// Voice files (.KVF): revisions 1.00, 2.20 and 2.21 become the 154-byte
// revision 2.30 layout, a 30-byte header and the 124-byte voice record.
#pragma once

#include "dos_services.h"
#include "le_words.h"

#include <cstddef>

namespace kcfgup {

constexpr auto voice_header_text = text_bytes("KOMU Voice File Revision 2.30");
constexpr std::size_t voice_header_size = 30;
constexpr std::size_t voice_revision_offset = 25;
constexpr std::uint64_t voice_min_length = 478;
constexpr std::size_t voice_file_size = 154;

void convert_voice_body(dos::InFile& in, std::string& revision);
bool write_voice_file(dos::OutFile& out);
void release_voice_record();

} // namespace kcfgup
