// The layer tests' host on Windows: attributes in place of modes, links as
// the system makes them, and a child that is this test program run again
// for one test.
#include "layer_host.h"

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::test::host {

namespace {

DWORD attributes(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

// A failed lookup returns INVALID_FILE_ATTRIBUTES, which has all its bits set, so without the
// first test a missing file would seem to carry whichever attribute is asked for.
bool has_attribute(const fs::path& path, DWORD attribute)
{
    const DWORD found = attributes(path);
    return found != INVALID_FILE_ATTRIBUTES && (found & attribute) != 0;
}

std::string error_text(DWORD error) { return " (error " + std::to_string(error) + ")"; }

// Unset, empty and too long for the buffer all come back as an empty string. run_in_child relies
// on this: an empty result means that this process is not a child.
std::wstring environment(const wchar_t* name)
{
    wchar_t value[MAX_PATH * 4];
    const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH * 4);
    // On success the length leaves out the terminating null. When the buffer is too small it is
    // the size needed instead, and value must not be read.
    return length > 0 && length < MAX_PATH * 4 ? std::wstring(value, length) : std::wstring();
}

// Wine reaches the Linux side of a drive through \\?\unix\, where a name is
// looked up as spelled; Windows has no such thing.
std::wstring unix_side_of(const fs::path& path)
{
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel ? ::GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    if (found == nullptr)
        return {};
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(found));
    // Only the parent directory is translated. The last name is added below as spelled, so a
    // lookup that ignores case cannot turn it into the twin already there.
    char* const name = unix_name(path.parent_path().c_str());
    if (name == nullptr)
        return {};
    std::wstring side = L"\\\\?\\unix" + from_utf8(name).wstring() + L"\\" + path.filename().wstring();
    ::HeapFree(::GetProcessHeap(), 0, name);
    // Windows does not turn slashes into backslashes in a path that begins with \\?\, so it has to
    // be done here.
    for (wchar_t& c : side)
        if (c == L'/')
            c = L'\\';
    return side;
}

// Both spellings are in the directory's listing.
bool listed_beside_a_twin(const fs::path& path)
{
    bool self = false;
    bool twin = false;
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((path.parent_path() / L"*").c_str(), &found);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(find, &found)) {
        const std::wstring name = found.cFileName;
        const std::wstring wanted = path.filename().wstring();
        // The exact spelling is tested first, so that the file is not taken for its own twin. If
        // KEY is wanted, a listing of Key and KEY sets both flags, while KEY alone sets only self.
        if (name == wanted)
            self = true;
        else if (::CompareStringOrdinal(name.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL)
            twin = true;
    }
    if (find != INVALID_HANDLE_VALUE)
        ::FindClose(find);
    return self && twin;
}

} // namespace

// FILE_FLAG_POSIX_SEMANTICS makes a name beside its twin where the
// directory is case-sensitive; under Wine the Linux side takes it.
std::string write_case_twin(const fs::path& path, std::string_view text)
{
    const std::wstring unix_side = unix_side_of(path);
    // Both choices are existing strings, so the reference makes no copy, and unix_side has to
    // outlive it.
    const std::wstring& name = unix_side.empty() ? path.native() : unix_side;
    // CREATE_NEW fails if the name already resolves to a file. Where case is ignored, the existing
    // twin is therefore left as it was instead of being overwritten.
    const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_POSIX_SEMANTICS,
                                      nullptr);
    const std::string no_twins = "this directory is not case-sensitive and no Linux side of it is reached: Windows "
                                 "keeps no two names here that differ only in letter case";
    if (file == INVALID_HANDLE_VALUE)
        return no_twins + error_text(::GetLastError());
    DWORD written = 0;
    const bool whole = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size();
    ::CloseHandle(file);
    if (!whole)
        return "cannot write a case twin" + error_text(::GetLastError());
    // A successful create does not prove that two names exist, so the listing decides. An empty
    // string means success, here and in the other functions that return a reason.
    return listed_beside_a_twin(path) ? "" : no_twins;
}

std::string make_symbolic_link(const fs::path& target, const fs::path& link)
{
    // A Windows link is made either for a file or for a directory, so the target's kind must be
    // known first. A relative target is resolved from the link's own directory, and one that does
    // not exist gets a file link.
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                        (has_attribute(link.parent_path() / target, FILE_ATTRIBUTE_DIRECTORY)
                             ? SYMBOLIC_LINK_FLAG_DIRECTORY
                             : 0);
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        return "no symbolic links here: Windows wants developer mode or the privilege to make one" +
               error_text(::GetLastError());
    if (!is_symbolic_link(link))
        return "no symbolic links here: Wine 8 answers CreateSymbolicLinkW without making one";
    return "";
}

std::string make_hard_link(const fs::path& existing, const fs::path& link)
{
    // The system call takes the new name first and the existing file second, the reverse of this
    // function's parameters.
    return ::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)
               ? ""
               : "no hard links on this file system" + error_text(::GetLastError());
}

std::string make_fifo(const fs::path&) { return "Windows has no FIFOs in its file tree"; }

// The attributes read are those of the link itself and not of its target, so a link whose target
// is missing still counts.
bool is_symbolic_link(const fs::path& path) { return has_attribute(path, FILE_ATTRIBUTE_REPARSE_POINT); }

fs::path write_hidden(const fs::path& dir, std::string_view name, std::string_view text)
{
    const fs::path path = dir / from_utf8(name);
    // The file must exist before it can be marked, and the new attribute is added to those it
    // already has.
    write_file(path, text);
    ::SetFileAttributesW(path.c_str(), attributes(path) | FILE_ATTRIBUTE_HIDDEN);
    return path;
}

bool is_hidden(const fs::path& path) { return has_attribute(path, FILE_ATTRIBUTE_HIDDEN); }

void make_read_only(const fs::path& path)
{
    ::SetFileAttributesW(path.c_str(), attributes(path) | FILE_ATTRIBUTE_READONLY);
}

bool is_read_only(const fs::path& path) { return has_attribute(path, FILE_ATTRIBUTE_READONLY); }

std::string set_permission_bits(const fs::path&, unsigned)
{
    return "Windows files carry no permission bits, only the read-only attribute";
}

std::optional<unsigned> permission_bits(const fs::path&) { return std::nullopt; }

// A read-only file refuses deletion on Windows.
void make_removable(const fs::path& dir)
{
    std::error_code ignored;
    // The error_code forms do not throw on a file system error. A directory that cannot be opened,
    // or a failed step, leaves the iterator at its end and the walk stops there.
    for (auto entry = fs::recursive_directory_iterator(dir, ignored); entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
        const DWORD found = attributes(entry->path());
        if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_READONLY))
            ::SetFileAttributesW(entry->path().c_str(), found & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
}

// Open without sharing its deletion, the file can neither move nor go.
NameHold::NameHold(const fs::path& path)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // On failure only the reason is stored and handle_ is not assigned.
    if (file == INVALID_HANDLE_VALUE)
        why_not_ = "cannot open " + utf8(path) + error_text(::GetLastError());
    else
        handle_ = reinterpret_cast<std::intptr_t>(file);
}

NameHold::~NameHold()
{
    // -1 is the numeric value of INVALID_HANDLE_VALUE and stands for no file held.
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The child runs this test program with a filter for the running test;
// these tell it which body is its own and where its output goes.
constexpr const wchar_t* child_body = L"KCFGUP_LAYER_CHILD";
constexpr const wchar_t* child_output = L"KCFGUP_LAYER_CHILD_OUTPUT";

// The same call runs in two processes. The parent sets the two variables and starts this program
// for the current test alone; the child runs that test, arrives here again, finds its variable
// set, runs the body and exits without returning. A default ChildRun comes back when the child
// could not be started.
ChildRun run_in_child(std::string_view name, const std::function<void()>& body)
{
    const std::wstring own = environment(child_body);
    if (!own.empty()) {
        // A test may call this several times under different names. In the child, the calls meant
        // for other bodies return at once, and the test goes on until it reaches its own.
        if (own != from_utf8(name).wstring())
            return {};
        // The test program has written to the standard handles it was
        // given; the body's output goes to the file alone.
        std::fflush(stdout);
        std::fflush(stderr);
        const HANDLE out = ::CreateFileW(environment(child_output).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        const HANDLE none = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        // Status 2 tells the parent that the output file or the null device could not be opened,
        // so the body never ran.
        if (out == INVALID_HANDLE_VALUE || none == INVALID_HANDLE_VALUE)
            std::_Exit(2);
        ::SetStdHandle(STD_OUTPUT_HANDLE, out);
        ::SetStdHandle(STD_ERROR_HANDLE, out);
        ::SetStdHandle(STD_INPUT_HANDLE, none);
        body();
        // Leaving here keeps the child from running the rest of the test. Status 0 says that the
        // body returned.
        std::_Exit(0);
    }

    const Scratch side;
    const fs::path out = side.path / "out";
    wchar_t program[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH * 4);
    // A length equal to the buffer's size means that the path was cut off.
    if (length == 0 || length >= MAX_PATH * 4)
        return {};
    const testing::TestInfo* const test = testing::UnitTest::GetInstance()->current_test_info();
    // The quotes keep a program path with spaces in one piece. For suite Layer and test Moves the
    // line ends in --gtest_filter=Layer.Moves.
    std::wstring line = L"\"" + std::wstring(program, length) + L"\" --gtest_filter=" +
                        from_utf8(std::string(test->test_suite_name()) + "." + test->name()).wstring();

    // The TRUE makes the handle inheritable; without it the child could not use it as a standard
    // handle.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // One handle serves as input, output and error, hence both access rights. What the child's
    // test framework prints is dropped here, apart from the body's output.
    const HANDLE none = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherited, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = none;
    PROCESS_INFORMATION child{};
    ::SetEnvironmentVariableW(child_body, from_utf8(name).wstring().c_str());
    ::SetEnvironmentVariableW(child_output, out.c_str());
    // The child gets a copy of the environment as it is at this call, so the variables are set
    // just before it and removed just after. If they stayed, the next call in this process would
    // take itself for a child. CreateProcessW may write into the command line, so it needs a
    // mutable buffer.
    const bool started = ::CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                                          &child) != 0;
    ::SetEnvironmentVariableW(child_body, nullptr);
    ::SetEnvironmentVariableW(child_output, nullptr);
    ::CloseHandle(none);
    if (!started)
        return {};
    ChildRun run;
    DWORD status = 0;
    // The child has 120000 ms, two minutes. If it runs longer it is ended, and run.status keeps
    // its default value.
    if (::WaitForSingleObject(child.hProcess, 120000) == WAIT_OBJECT_0 && ::GetExitCodeProcess(child.hProcess, &status))
        run.status = static_cast<int>(status);
    else
        ::TerminateProcess(child.hProcess, 1);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
    run.output = with_lf(text_of(out));
    return run;
}

// A scratch file that the system deletes with its handle, and one that it
// leaves, as a kill leaves it, until the layer deletes it.
std::vector<WritingRoad> writing_roads()
{
    return {{"DeletedWithItsHandle", {}}, {"NotDeletedWithItsHandle", {dos::Call::tmpfile}}};
}

} // namespace kcfgup::test::host
