// The per-file procedure, in two phases over a batch of files. First every
// file is read and converted and its new file written whole under no name;
// once their data is on the disk, each new file takes its temporary name
// and the original is set aside under its backup name. A cut at any point
// leaves each original whole under its found or backup name, and nothing
// but complete conversions under the names a later run takes for results.
#pragma once

#include "dos_services.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kcfgup {

// A configuration file between the phases: its outcome so far, the reason
// for a code, and its new file, complete and nameless.
struct PreparedFile {
    std::string path; // the found path, ending in 'F'
    std::int16_t status = 0;
    std::string reason;
    std::optional<dos::OutFile> out;
    // The revision text's four bytes as read, where the read reached them:
    // a batch holds thousands of these.
    std::optional<std::array<char, 4>> revision;
    // What the read saw of the original, which alone is set aside.
    std::optional<dos::ReadAs> read_as;
};

// `path` ends in 'F'; its second-to-last character chooses the kind. Reads,
// converts and writes the new file; no name on disk changes.
PreparedFile convert_config_file(const std::string& path);
// Names the new file, sets the original aside and reports the file.
void place_config_file(PreparedFile& file);

// What converting the file at `path` gives, in memory; none when it does
// not convert. The conversion depends on the original's bytes alone.
std::optional<std::vector<std::uint8_t>> conversion_of(const std::string& path);
// The same; where the file could not be read, `unreadable` says why in the
// system's words, else it is empty.
std::optional<std::vector<std::uint8_t>> conversion_of(const std::string& path, std::string& unreadable);

// What the temporary beside `backup` must hold to be its conversion: the
// conversion of the backup read through, or, for a backup that is a link
// to a file beside it that was set aside too, of what the run read
// through it. None where neither converts.
std::optional<std::vector<std::uint8_t>> conversion_for_temporary(const std::string& temporary,
                                                                  const std::string& backup);

// Why the run would leave what stands under the temporary name of `path`
// (it ends in 'F') as it is and not convert the file, with Code 3; empty
// where the name is free or holds exactly the file's conversion.
std::string foresee_temporary(const std::string& path);

// True when the file at `path` holds exactly `bytes`.
bool file_holds(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The same; false with the system's reason in `unreadable` where the file
// could not be read, which tells nothing of what it holds.
bool file_holds(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& unreadable);

// What the first phase would find in the file at `path`, reading only: its
// revision as the four bytes read (empty where the file is too short), the
// outcome so far (CS_CONVERTED where a new file would be written) and the
// reason for a code.
struct Foreseen {
    std::string revision;
    std::int16_t status = 0;
    std::string reason;
};
Foreseen foresee_reading(const std::string& path);

// Where `path` is a symbolic link that leads through a file of
// set_aside_so_far, the reason it gives no file to open (Code 3); else
// empty.
std::string why_link_finds_nothing(const std::string& path);

// The sweep's road for a temporary that an earlier run left beside its
// backup: it takes its final name only when it is the backup's conversion;
// else it is made again from the backup where the backup converts (and
// reported as converted), or left as it is with Code 5.
void finish_earlier_temporary(const std::string& temporary, const std::string& final_name);

// True when the four bytes at `offset` read `revision`, byte for byte.
bool revision_is(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view revision);

} // namespace kcfgup
