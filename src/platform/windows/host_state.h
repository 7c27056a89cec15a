// What the Win32 backend keeps of a run beside the shared layer state: the
// directories it holds, by named mutex, its scratch files' fates, and what
// each directory's file system was found to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kcfgup::dos::host {

// A directory the run holds, by the named mutex that locks it.
struct HeldDir {
    std::string path;
    HANDLE mutex = nullptr; // null when the directory could not be opened or locked
    bool identified = false;
    DWORD volume = 0;
    std::uint64_t file_number = 0;
    bool locked = false;
    bool changed = false;
};

// How a scratch file goes when its run ends before the file is kept, a
// kill included: with its handle, as the system deletes it.
enum class Doom {
    from_creation, // FILE_FLAG_DELETE_ON_CLOSE, taken back through FileDispositionInfoEx
    just_after,    // FileDispositionInfo once created, where the flag could not be taken back
    never,         // a file that a kill leaves: the test seam's, or where neither is taken
};

struct ScratchState {
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE; // what the file carries once complete
    Doom doom = Doom::never;
};

struct HostState {
    std::vector<HeldDir> held;                                 // the directories the run holds
    std::unordered_map<std::string, std::size_t> held_by_path; // host path -> held
    // By scratch path: the record kept for the program has no field for them.
    std::unordered_map<std::string, ScratchState> scratch_states;
    // What each directory's file system was found to do, asked once.
    std::unordered_map<std::string, bool> case_sensitive;
    std::unordered_map<std::string, bool> takes_back_delete;
};

} // namespace kcfgup::dos::host
