// Directories of many mixed configuration files for the runs that are
// killed, raced or cut off, and the checks of what such a run may leave:
// nothing lost, nothing torn. Portable: the Windows build's tests use them
// too.
#pragma once

#include "e2e_support.h"

#include <string>
#include <vector>

namespace kcfgup::test {

// Every `of`-th file from the first, `in` in a row: {1, 3} is one file in
// three, {3, 4} three in four, {0, 1} none.
struct Share {
    int in = 0;
    int of = 1;
    bool picks(int i) const { return i % of < in; }
};

enum class Kinds { voice, kef, both };

// Files take the revisions 2.20, 1.00, 2.21, 2.30, 2.10, 2.20 and a file too
// short to convert in turn, each kind in turn where both are made.
struct PopulationSpec {
    int count = 240;
    Kinds kinds = Kinds::both;
    Share lower_case{1, 3};     // the others upper case
    Share earlier_backup{1, 8}; // under the backup name beside the file
    Share stale_beside{0, 1};   // a temporary left under the file's temporary name
    int stale_alone = 0;        // temporaries whose final name no file has
};

struct Original {
    std::string name; // the found name, as on disk
    std::string bytes;
    std::string converted; // what a run makes of it; empty when it leaves the file whole
    std::string stale;     // the temporary beside it; empty when none
};

struct Population {
    std::vector<Original> originals;
    Listing stale_alone; // name -> bytes
};

// The same files for the same spec, every time.
Population make_population(const fs::path& dir, const PopulationSpec& spec = {});

// The name with its last character replaced, as every name a file passes
// through is made; the backup name of a configuration file or an executable.
std::string with_last(std::string name, char last);
std::string backup_name(const std::string& name);
// The name a temporary takes in the sweep.
std::string final_name(const std::string& temporary);

// Whether `files` holds exactly `bytes` under `name`, as listed.
bool holds(const Listing& files, const std::string& name, const std::string& bytes);

// Nothing lost: every original under its own name or its backup name.
// Nothing torn: every name a run or a rerun reads (the final and temporary
// names) holds its file's original, its conversion or the temporary that
// was there. Empty when so, else how many fail and the first few.
std::string unsafe_names(const Population& population, const Listing& files);

// The originals, name -> bytes, under neither their own nor their backup
// names.
std::vector<std::string> lost(const Listing& originals, const Listing& files);

// Where a run that finished leaves each file: a converted file under its
// own name and its original under the backup name, any other original
// under one of the two. Empty when so, else the first few that are not.
std::string unfinished(const Population& population, const Listing& files);

// How many originals and conversions stand under which names, for a log.
std::string where_they_stand(const Population& population, const Listing& files);

// The names whose entries differ, with what stands there, the first few;
// empty when none.
std::string differences(const Listing& got, const Listing& wanted);

} // namespace kcfgup::test
