// Who may do what with a converted file: the access entries set on the
// original itself, and whether it takes those of its folder, carried over
// as the Linux build carries mode and ACL. Entries the folder hands down
// come to the new file by themselves, from the same folder.
#include "host_tree.h"

#include <aclapi.h>

#include <string_view>
#include <vector>

namespace kcfgup::dos::host {

namespace {

// The attribute's name among what a file takes over; its value is a
// self-relative security descriptor that holds the DACL alone.
constexpr std::string_view access_key = "dacl";

bool is_inherited(const ACE_HEADER& entry) { return (entry.AceFlags & INHERITED_ACE) != 0; }

std::vector<const ACE_HEADER*> entries_of(ACL& dacl)
{
    std::vector<const ACE_HEADER*> entries;
    for (DWORD i = 0; i < dacl.AceCount; ++i) {
        void* entry = nullptr;
        if (::GetAce(&dacl, i, &entry))
            entries.push_back(static_cast<const ACE_HEADER*>(entry));
    }
    return entries;
}

// What a list gives a file of its own, as bytes to compare: the whole of
// a protected list, else the entries the folder did not hand down.
std::string own_part(ACL& dacl, bool protect)
{
    std::string part(protect ? "protected:" : "");
    for (const ACE_HEADER* entry : entries_of(dacl))
        if (protect || !is_inherited(*entry))
            part.append(reinterpret_cast<const char*>(entry), entry->AceSize);
    return part;
}

bool is_protected(PSECURITY_DESCRIPTOR descriptor)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    return ::GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
}

// What the first new file in a directory was given of its own, as where
// every list is made of the mode bits: every later one there gets the
// same, from the same folder and the same process, so that is asked once.
// A new file whose list already holds that part is left as it is.
bool already_has(HANDLE file, const std::string& host_dir, const std::string& part)
{
    auto& known = state().new_file_access;
    auto found = known.find(host_dir);
    if (found == known.end()) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
            return false;
        const bool listed = dacl != nullptr;
        std::string given = listed ? own_part(*dacl, is_protected(descriptor)) : std::string();
        ::LocalFree(descriptor);
        if (!listed)
            return false;
        found = known.emplace(host_dir, std::move(given)).first;
    }
    return found->second == part;
}

// The entries set on the file itself, in their order: the system adds the
// folder's to them when it sets the list.
std::vector<DWORD> own_entries(ACL& dacl)
{
    const std::vector<const ACE_HEADER*> entries = entries_of(dacl);
    DWORD size = sizeof(ACL);
    for (const ACE_HEADER* entry : entries)
        if (!is_inherited(*entry))
            size += entry->AceSize;
    std::vector<DWORD> list((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* own = reinterpret_cast<ACL*>(list.data());
    if (!::InitializeAcl(own, size, dacl.AclRevision))
        return {};
    for (const ACE_HEADER* entry : entries)
        if (!is_inherited(*entry) &&
            !::AddAce(own, dacl.AclRevision, MAXDWORD, const_cast<ACE_HEADER*>(entry), entry->AceSize))
            return {};
    return list;
}

} // namespace

void read_access(HANDLE file, FileAttributes& attributes)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return;
    // No DACL at all lets everyone in: the folder's entries are as much.
    if (dacl != nullptr && !own_part(*dacl, is_protected(descriptor)).empty())
        attributes.extended.emplace_back(
            access_key, std::string(static_cast<const char*>(descriptor), ::GetSecurityDescriptorLength(descriptor)));
    ::LocalFree(descriptor);
}

bool give_access(HANDLE file, const std::string& host_dir, const FileAttributes& like)
{
    const std::string* kept = nullptr;
    for (const auto& [name, value] : like.extended)
        if (name == access_key)
            kept = &value;
    if (kept == nullptr)
        return true;
    // Security descriptors are read in whole words.
    std::vector<DWORD> aligned((kept->size() + sizeof(DWORD) - 1) / sizeof(DWORD));
    kept->copy(reinterpret_cast<char*>(aligned.data()), kept->size());
    const PSECURITY_DESCRIPTOR descriptor = aligned.data();
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return true;
    const bool protect = is_protected(descriptor);
    if (already_has(file, host_dir, own_part(*dacl, protect)))
        return true;
    std::vector<DWORD> own;
    if (!protect) {
        own = own_entries(*dacl);
        if (own.empty()) {
            ::SetLastError(ERROR_INVALID_ACL);
            return false;
        }
        dacl = reinterpret_cast<ACL*>(own.data());
    }
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (protect ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD error = ::SetSecurityInfo(file, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    ::SetLastError(error);
    return error == ERROR_SUCCESS;
}

} // namespace kcfgup::dos::host
