// The program-wide state that run control and the conversions share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kcfgup {

using VoiceRecord = std::array<std::uint8_t, 124>;

// Outcome of the configuration file in hand; a CS_ code.
inline std::int16_t conv_status = 0;
// Empty, or ending in a separator or a drive's colon; written by the entry
// only, put in front of every found name.
inline std::string dir_prefix;
// The search pattern handed to a search, then the full path of each match.
inline std::string path_buf;
// A derived backup name.
inline std::string alt_name;
// Low 16 bits of the length of the file being converted.
inline std::uint16_t file_len = 0;
// Conversion buffers: made by their kind while a file is read, released by
// report_outcome when that file is reported.
inline std::optional<VoiceRecord> voice_record;
inline std::optional<std::vector<std::uint8_t>> kef_image;
// Set when the search for old executables found one.
inline std::int16_t exe_saved = 0;
// Set when an outcome line carried a code; the exit status tells it.
inline bool code_reported = false;
// Why the code in conv_status was set, for standard error: written where
// the code is set, printed and emptied by report_outcome.
inline std::string failure_reason;
// The host paths of the files set aside so far, by the run or as its plan
// foresees: a link read later finds the name it leads to gone.
inline std::vector<std::string> set_aside_so_far;

} // namespace kcfgup
