// Every outcome of the per-file procedure for one voice file X.KVF: what the
// screen says, which names stay on disk and why, as standard error gives it.
// A new file is written whole before any name changes, so every failure up
// to the set-aside leaves the original where it was.
#pragma once

#include "e2e_support.h"

#include <cstddef>

namespace kcfgup::test {

enum class Found { original, absent, converted };
enum class Backup { as_before, old_file };

struct Row {
    const char* what;
    const char* revision;
    std::size_t length;
    bool earlier_backup;
    const char* faults; // for the test seam; empty for the shipped program
    const char* line;   // after the name's field
    Found found;
    Backup backup;
    const char* reason; // on standard error, after "kcfgup: "; empty when none
};

inline const Row rows[] = {
    {"converted", "2.20", 478, false, "", "converted to 2.3 format.", Found::converted, Backup::old_file, ""},
    {"converted over an earlier backup", "1.00", 600, true, "", "converted to 2.3 format.", Found::converted,
     Backup::old_file, ""},
    {"older than 2.20", "2.10", 478, false, "", "renamed: Prior to 2.2 format file.", Found::absent,
     Backup::old_file, ""},
    {"a revision kcfgup does not know", "2.40", 478, false, "", "renamed: Prior to 2.2 format file.", Found::absent,
     Backup::old_file, ""},
    {"older than 2.20, backup name taken", "2.10", 478, true, "", "not converted.  Code: 5", Found::original,
     Backup::as_before, "X.KVF: cannot set aside as X.KV1: File exists"},
    {"already 2.30", "2.30", 478, true, "", "not converted: Already 2.3 format file.", Found::original,
     Backup::as_before, ""},
    {"too short", "2.21", 477, true, "", "not converted.  Code: 8", Found::original, Backup::as_before,
     "X.KVF: not converted: a voice file has at least 478 bytes, this one has 477"},
    {"open for reading", "2.20", 478, true, "open_read=1", "not converted.  Code: 3", Found::original,
     Backup::as_before, "X.KVF: cannot open: Input/output error"},
    {"a read", "2.20", 478, true, "read=5", "not converted.  Code: 1", Found::original, Backup::as_before,
     "X.KVF: cannot read: Input/output error"},
    {"a skip", "2.20", 478, true, "skip=2", "not converted.  Code: 1", Found::original, Backup::as_before,
     "X.KVF: cannot read: Input/output error"},
    {"memory", "2.20", 478, true, "alloc=1", "not converted.  Code: 1", Found::original, Backup::as_before,
     "X.KVF: cannot read: Cannot allocate memory"},
    {"close of the input", "2.20", 478, true, "close_read=1", "not converted.  Code: 4", Found::original,
     Backup::as_before, "X.KVF: cannot close: Input/output error"},
    {"close of the input, older file", "2.10", 478, false, "close_read=1", "not converted.  Code: 4",
     Found::original, Backup::as_before, "X.KVF: cannot close: Input/output error"},
    {"close of the input, already 2.30", "2.30", 478, false, "close_read=1", "not converted.  Code: 4",
     Found::original, Backup::as_before, "X.KVF: cannot close: Input/output error"},
    {"delete of the earlier backup", "2.20", 478, true, "remove=1", "not converted.  Code: 6", Found::original,
     Backup::as_before, "X.KV1: cannot delete the earlier backup: Input/output error"},
    {"rename to the backup name", "2.20", 478, true, "rename=1", "not converted.  Code: 5", Found::original,
     Backup::as_before, "X.KVF: cannot set aside as X.KV1: Input/output error"},
    {"earlier backup parked, as on FAT", "2.20", 478, true, "replace=1", "converted to 2.3 format.",
     Found::converted, Backup::old_file, ""},
    {"rename to the backup name, earlier backup parked", "2.20", 478, true, "replace=1,rename=1",
     "not converted.  Code: 5", Found::original, Backup::as_before,
     "X.KVF: cannot set aside as X.KV1: Input/output error"},
    {"open of the output", "2.20", 478, true, "open_write=1", "not converted.  Code: 3", Found::original,
     Backup::as_before, "X.KV9: cannot create: Input/output error"},
    {"first write", "2.20", 478, false, "write=1", "not converted.  Code: 2", Found::original, Backup::as_before,
     "X.KV9: cannot write: Input/output error"},
    {"last write", "2.20", 478, false, "write=3", "not converted.  Code: 2", Found::original, Backup::as_before,
     "X.KV9: cannot write: Input/output error"},
    {"close of the output", "2.20", 478, false, "close_write=1", "not converted.  Code: 4", Found::original,
     Backup::as_before, "X.KV9: cannot close: Input/output error"},
    {"sync of the new files", "2.20", 478, true, "durable=1", "not converted.  Code: 4", Found::original,
     Backup::as_before, "X.KV9: cannot write the new files through to the disk: Input/output error"},
    {"move to the temporary name", "2.20", 478, false, "install=1", "not converted.  Code: 5", Found::original,
     Backup::as_before, "X.KV9: cannot name the converted file: Input/output error"},
};

// What may stand under the temporary name X.KV9 beside X.KVF at revision
// 2.20. Only the file's own conversion is a temporary of ours, and it is
// replaced. Anything else stays as it is and X.KVF is not converted (Code
// 3); where the sweep's search finds a file there, it cannot give it the
// final name either (Code 5).
enum class AtTemporary {
    conversion,
    other_file,
    second_name, // a hard link to X.KVF itself
    link_to_conversion,
    dangling_link,
    pipe,
    directory,
    twins
};

struct TemporaryRow {
    const char* what;
    AtTemporary at;
    const char* reason;       // on standard error, after "kcfgup: "; empty where converted
    const char* sweep_reason; // the same for the sweep's line; empty where it gives none
};

inline const TemporaryRow temporary_rows[] = {
    {"its conversion", AtTemporary::conversion, "", ""},
    {"another file", AtTemporary::other_file,
     "X.KV9: left as it is: not the conversion of X.KVF; move it away (or remove it, if a kcfgup run cut off by a "
     "power loss left it) and run kcfgup again",
     "X.KV9: cannot give the final name X.KVF: File exists"},
    {"a second name of the original", AtTemporary::second_name,
     "X.KV9: left as it is: not the conversion of X.KVF; move it away (or remove it, if a kcfgup run cut off by a "
     "power loss left it) and run kcfgup again",
     "X.KV9: cannot give the final name X.KVF: File exists"},
    {"a link to its conversion", AtTemporary::link_to_conversion,
     "X.KV9: left as it is: a symbolic link, which kcfgup never makes; move it away and run kcfgup again",
     "X.KV9: cannot give the final name X.KVF: File exists"},
    {"a dangling link", AtTemporary::dangling_link,
     "X.KV9: left as it is: a symbolic link, which kcfgup never makes; move it away and run kcfgup again", ""},
    {"a pipe", AtTemporary::pipe,
     "X.KV9: left as it is: not a regular file; move it away and run kcfgup again", ""},
    {"a directory", AtTemporary::directory, "X.KV9: left as it is: a directory; move it away and run kcfgup again",
     ""},
    {"case twins", AtTemporary::twins,
     "X.KV9: left as they are: names differ only in letter case: X.KV9, x.kv9; move them away and run kcfgup again",
     "X.KV9: cannot give the final name: names differ only in letter case: X.KV9, x.kv9"},
};

// X.KVF and the row's entry under its temporary name; false where this
// file system cannot hold that entry.
bool stage_temporary_row(const fs::path& dir, const TemporaryRow& row);

// The row run as "x.kvf": its lines, status and reasons, and the names it
// leaves. False where the row could not be staged here.
bool expect_temporary_outcome(const TemporaryRow& row, const RunOptions& options);

// X.KVF as the row has it, and its earlier backup X.KV1 where it has one;
// returns the bytes of X.KVF.
Bytes stage_row(const fs::path& dir, const Row& row);

// The row run as "x.kvf" in a scratch directory: its line, status and
// reason, and the names it leaves, with no temporary or scratch file.
void expect_row_outcome(const Row& row, const RunOptions& options);

} // namespace kcfgup::test
