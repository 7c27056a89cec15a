// Restores of one voice file X.KVF, from what a run or a cut-off run left
// and what faults meet on the way: the screen of the restore and of its
// plan, the reason on standard error, and the names left on disk.
#pragma once

#include "e2e_support.h"

namespace kcfgup::test {

// What stands under one name: "old" is X's original, "new" its
// conversion, "" nothing, "-> NAME" a symbolic link, anything else a file
// of that text.
struct RestoreRow {
    const char* what;
    const char* faults; // for the test seam; empty for the shipped program
    const char* kvf;
    const char* kv1;
    const char* kv9;
    const char* screen;
    const char* plan;   // the plan's screen; null where the plan takes no step that meets the fault
    const char* reason; // on standard error after "kcfgup: ", restore and plan alike; empty when none
    int status;
    const char* kvf_after;
    const char* kv1_after;
    const char* kv9_after;
    // A second file beside X, by its name before the extension, with what
    // stands under its .KVF and .KV1 before and after; "" for none.
    const char* link = "";
    const char* link_kvf = "";
    const char* link_kv1 = "";
    const char* link_kvf_after = "";
    const char* link_kv1_after = "";
};

inline const RestoreRow restore_rows[] = {
    {"a run cut off before it set the original aside", "", "old", "", "new",
     "X.KV9: discarded\n\n0 files restored, 0 left alone.\n",
     "X.KV9: would be discarded\n\n0 files would be restored, 0 left alone.\n", "", 0, "old", "", ""},
    {"someone's file under the temporary name beside the original", "", "old", "", "precious",
     "No backup found: nothing to restore.\n", "No backup found: nothing to restore.\n",
     "X.KV9: left as it is: not the conversion of X.KVF", 0, "old", "", "precious"},
    {"beside the original, which cannot be opened", "open_read=1", "old", "", "new",
     "No backup found: nothing to restore.\n", "No backup found: nothing to restore.\n",
     "X.KV9: left as it is: X.KVF: cannot open: Input/output error", 0, "old", "", "new"},
    {"beside the original, the temporary cannot be opened", "open_read=2", "old", "", "new",
     "No backup found: nothing to restore.\n", "No backup found: nothing to restore.\n",
     "X.KV9: left as it is: X.KV9: cannot open: Input/output error", 0, "old", "", "new"},
    {"beside the original, the temporary cannot be read", "read=17", "old", "", "new",
     "No backup found: nothing to restore.\n", "No backup found: nothing to restore.\n",
     "X.KV9: left as it is: X.KV9: cannot read: Input/output error", 0, "old", "", "new"},
    {"beside the original, the temporary cannot be deleted", "remove=1", "old", "", "new",
     "X.KV9: not discarded\n\n0 files restored, 1 left alone.\n", nullptr,
     "X.KV9: cannot delete: Input/output error", 1, "old", "", "new"},
    {"the converted file cannot be opened", "open_read=2", "new", "old", "",
     "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n",
     "X.KVF: would not be restored from X.KV1\n\n0 files would be restored, 1 left alone.\n",
     "X.KVF: cannot open: Input/output error", 1, "new", "old", ""},
    {"the converted file cannot be read", "read=17", "new", "old", "",
     "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n",
     "X.KVF: would not be restored from X.KV1\n\n0 files would be restored, 1 left alone.\n",
     "X.KVF: cannot read: Input/output error", 1, "new", "old", ""},
    {"the backup cannot be opened", "open_read=1", "new", "old", "",
     "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n",
     "X.KVF: would not be restored from X.KV1\n\n0 files would be restored, 1 left alone.\n",
     "X.KV1: cannot open: Input/output error", 1, "new", "old", ""},
    {"the backup cannot be read", "read=1", "new", "old", "",
     "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n",
     "X.KVF: would not be restored from X.KV1\n\n0 files would be restored, 1 left alone.\n",
     "X.KV1: cannot read: Input/output error", 1, "new", "old", ""},
    {"the backup cannot be closed", "close_read=1", "new", "old", "",
     "X.KVF: not restored from X.KV1\n\n0 files restored, 1 left alone.\n",
     "X.KVF: would not be restored from X.KV1\n\n0 files would be restored, 1 left alone.\n",
     "X.KV1: cannot close: Input/output error", 1, "new", "old", ""},
    // An original that a run cut off had not yet set aside, beside an
    // earlier backup it was to replace: the temporary goes, whatever the
    // backup is, and nothing there was ever converted.
    {"a run cut off before it replaced an earlier backup", "", "old", "earlier", "new",
     "X.KV9: discarded\nX.KVF: left alone: not a converted file (revision 2.20); X.KV1 stays as it is\n"
     "\n0 files restored, 1 left alone.\n",
     "X.KV9: would be discarded\nX.KVF: would be left alone: not a converted file (revision 2.20); X.KV1 stays as it "
     "is\n\n0 files would be restored, 1 left alone.\n",
     "", 1, "old", "earlier", ""},
    // A run cut off before its sweep: the backup goes back all the same,
    // and its temporary, which nothing showed to be its conversion, stays
    // for the next restore, beside the original.
    {"before the sweep, the backup cannot be read", "read=1", "", "old", "new",
     "X.KVF: restored from X.KV1\n\n1 file restored, 0 left alone.\n",
     "X.KVF: would be restored from X.KV1\n\n1 file would be restored, 0 left alone.\n",
     "X.KV9: left as it is: X.KV1: cannot read: Input/output error", 0, "old", "", "new"},
    // A link to X, set aside by the run, leads to X's conversion: what the
    // run read through it is X's original, in X.KV1, whichever of the two
    // the restore takes first.
    {"a link to X that sorts before it", "", "new", "old", "",
     "A0.KVF: restored from A0.KV1\nX.KVF: restored from X.KV1\n\n2 files restored, 0 left alone.\n",
     "A0.KVF: would be restored from A0.KV1\nX.KVF: would be restored from X.KV1\n\n2 files would be restored, 0 left "
     "alone.\n",
     "", 0, "old", "", "", "A0", "new", "-> X.KVF", "-> X.KVF", ""},
    {"a link to X that sorts after it", "", "new", "old", "",
     "X.KVF: restored from X.KV1\nY.KVF: restored from Y.KV1\n\n2 files restored, 0 left alone.\n",
     "X.KVF: would be restored from X.KV1\nY.KVF: would be restored from Y.KV1\n\n2 files would be restored, 0 left "
     "alone.\n",
     "", 0, "old", "", "", "Y", "new", "-> X.KVF", "-> X.KVF", ""},
};

// The row staged in a scratch directory, restored there, and its plan
// made beforehand, which changes nothing. False, with nothing run, where
// the row's symbolic link cannot be made there.
bool expect_restore_row(const RestoreRow& row);

// A command line after --restore, where it names no directory and matches
// no file and no backup, ends as the run's search ends: the screen but
// for the banner, the reason and the status. The plan of the restore too.
void expect_restore_ends_as_the_run(const fs::path& cwd, const std::vector<std::string>& args);

} // namespace kcfgup::test
