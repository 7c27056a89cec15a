#include "kef_file.h"

#include "convert_config.h"
#include "le_words.h"
#include "program_state.h"
#include "run_control.h"

#include <algorithm>

namespace kcfgup {

void convert_kef_body(dos::InFile& in, std::string& revision)
{
    const auto length = dos::file_length(in);
    file_len = static_cast<std::uint16_t>(length.value_or(0));
    if (!length) {
        conv_status = CS_READ_FAILED;
        return;
    }
    // The whole length decides: the low 16 bits of a larger file could pass
    // and give a corrupted file.
    if (*length < kef_min_length || *length > kef_max_length) {
        conv_status = CS_KEF_TOO_SHORT;
        return;
    }
    const std::size_t size = file_len;
    kef_image = dos::allocate_bytes(size);
    if (!kef_image) {
        conv_status = CS_READ_FAILED;
        return;
    }
    std::span<std::uint8_t> image(*kef_image);
    const std::size_t body = size - kef_tail_size;
    if (!dos::read_record(in, image.first(body))) {
        conv_status = CS_READ_FAILED;
        return;
    }
    revision.assign(image.begin() + kef_revision_offset, image.begin() + kef_revision_offset + 4);
    if (revision_is(image, kef_revision_offset, "2.30")) {
        conv_status = CS_ALREADY_23;
        return;
    }
    if (!revision_is(image, kef_revision_offset, "1.00") && !revision_is(image, kef_revision_offset, "2.20") &&
        !revision_is(image, kef_revision_offset, "2.21")) {
        conv_status = CS_PRE_22;
        return;
    }
    constexpr auto new_revision = text_bytes("2.30");
    std::copy(new_revision.begin(), new_revision.end(), image.begin() + kef_revision_offset);
    put_le16(image, kef_flag_offset, image[kef_flag_offset] == 0 ? 1 : 0);
    put_le16(image, body, 2);
    if (!dos::read_record(in, image.subspan(body + 2, kef_block_size)))
        conv_status = CS_READ_FAILED;
}

bool write_kef_file(dos::OutFile& out)
{
    const std::span<const std::uint8_t> image(*kef_image);
    if (!dos::write_record(out, image.first(file_len - kef_table_size)))
        return false;
    for (const std::uint8_t& entry : kef_char_table)
        if (!dos::write_record(out, std::span(&entry, 1)))
            return false;
    return true;
}

void release_kef_image() { kef_image.reset(); }

} // namespace kcfgup
