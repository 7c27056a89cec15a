// The layer's way into what a search and an open file keep, which the
// program only hands back to the services.
#pragma once

#include "dos_services.h"

namespace kcfgup::dos {

struct Inside {
    using SearchKept = Search::Kept;
    using InFileKept = InFile::Kept;
    using OutFileKept = OutFile::Kept;
    static SearchKept& of(Search& search) { return search.kept; }
    static InFileKept& of(InFile& file) { return file.kept; }
    static OutFileKept& of(OutFile& file) { return file.kept; }
    static const OutFileKept& of(const OutFile& file) { return file.kept; }
};

using SearchKept = Inside::SearchKept;
using ReadKept = Inside::InFileKept;
using WriteKept = Inside::OutFileKept;

} // namespace kcfgup::dos
