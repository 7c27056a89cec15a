// Running the program on Windows: CreateProcessW, with the standard streams
// in files, and TerminateProcess for a kill from outside.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <map>
#include <stdexcept>
#include <thread>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kcfgup::test {

// The process id keeps parallel test processes apart and the shared atomic counter keeps apart the
// objects within one. CreateDirectoryW fails on an existing name, so a leftover folder is passed
// over and the next number tried, up to 1000 times.
Scratch::Scratch()
{
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("kcfgup-test-" + std::to_string(::GetCurrentProcessId()) +
                                                                "-" + std::to_string(serial++));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory");
}

// Windows names no pipe in a folder.
std::error_code make_pipe(const fs::path&) { return std::make_error_code(std::errc::function_not_supported); }

// Errors are dropped, since a destructor must not throw; a file still held open may leave the
// folder behind.
Scratch::~Scratch()
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

namespace {

// Quoted as CommandLineToArgvW and the C runtime read it back.
void append_quoted(std::wstring& line, const std::wstring& word)
{
    if (!line.empty())
        line += L' ';
    // A word without blanks or quotes goes in as it is, backslashes included. An empty word takes
    // the quoted path and becomes "", or it would vanish from the argument list.
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a quote.
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more added to escape the quote: one backslash
        // and a quote become three backslashes and a quote. Before other characters the run stays
        // as it was.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The handle is marked inheritable, without which the child could not use it as a standard stream.
// The sharing flags let the test read the output files while the child still has them open.
HANDLE open_inheritable(const fs::path& path, bool write)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle = ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                        write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path.string());
    return handle;
}

struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; }
};

// The child's environment: this process's own, with the run's settings in
// place of any of the same name, handed to the start itself, so that no
// start changes what another sees.
std::wstring environment_block(const RunOptions& options)
{
    std::map<std::wstring, std::wstring, NoCase> variables;
    if (wchar_t* const strings = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text(entry);
            const std::size_t equals = text.find(L'=', 1); // a drive's own directory is "=C:=..."
            if (equals != std::wstring::npos)
                variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        ::FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : options.environment)
        variables[from_utf8(name).wstring()] = from_utf8(value).wstring();
    std::wstring block;
    for (const auto& [name, value] : variables) {
        block.append(name).append(1, L'=').append(value);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// The program ends each line in CR LF where its output is a file; the
// comparisons are written with LF, as on Linux.
std::string written_to(const StartedRun& run, const char* stream) { return with_lf(text_of(run.side->path / stream)); }

// Undoes the narrowing in start_kcfgup. Windows handles carry only 32 significant bits, so the
// trip through an int loses nothing.
HANDLE process_of(const StartedRun& run) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(run.pid)); }

} // namespace

void send_stop(const StartedRun&, std::string_view)
{
    throw std::runtime_error("no console delivers a stop to a run here");
}

int stopped_status(std::string_view) { return static_cast<int>(0xC000013AUL); }

std::string stop_name(std::string_view which)
{
    return which == "TERM" ? "Ctrl-Break" : which == "HUP" ? "the console window's closing" : "Ctrl-C";
}

StartedRun start_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    if (options.input_fd >= 0 || options.start_gate.first >= 0 || !options.stops_after_us.empty() ||
        !options.ignored_stops.empty() || options.open_files > 0 || options.output_on_terminal)
        throw std::runtime_error("descriptors, signals, limits and terminals for a run are POSIX only");
    const fs::path binary = options.seam ? KCFGUP_SEAM_BIN : KCFGUP_BIN;
    StartedRun run;
    run.side = std::make_unique<Scratch>();
    const fs::path input = run.side->path / "stdin";
    write_file(input, options.input);

    std::wstring line;
    append_quoted(line, binary.wstring());
    for (const std::string& arg : args)
        append_quoted(line, from_utf8(arg).wstring());

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = open_inheritable(options.input.empty() ? fs::path("NUL") : input, false);
    startup.hStdOutput = open_inheritable(run.side->path / "stdout", true);
    startup.hStdError = open_inheritable(run.side->path / "stderr", true);

    std::wstring environment = environment_block(options);
    PROCESS_INFORMATION process{};
    // Under Wine a start now and then fails while the wine server is busy
    // with the suite's other processes; a moment later it goes through.
    BOOL started = FALSE;
    DWORD start_error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            ::Sleep(200);
        started = ::CreateProcessW(binary.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   environment.data(), cwd.c_str(), &startup, &process);
        if (!started)
            start_error = ::GetLastError();
    }
    ::CloseHandle(startup.hStdInput);
    ::CloseHandle(startup.hStdOutput);
    ::CloseHandle(startup.hStdError);
    if (!started)
        throw std::runtime_error("cannot start " + binary.string() + ": error " + std::to_string(start_error));
    ::CloseHandle(process.hThread);
    run.pid = static_cast<int>(reinterpret_cast<std::intptr_t>(process.hProcess));
    return run;
}

RunResult finish_kcfgup(StartedRun& run)
{
    const HANDLE process = process_of(run);
    ::WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process, &status);
    ::CloseHandle(process);
    RunResult result;
    result.status = static_cast<int>(status);
    result.output = written_to(run, "stdout");
    result.errors = written_to(run, "stderr");
    run.side.reset();
    return result;
}

std::string output_so_far(const StartedRun& run) { return written_to(run, "stdout"); }
std::string errors_so_far(const StartedRun& run) { return written_to(run, "stderr"); }

bool wait_until(const std::function<bool()>& done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition comes before the clock, so it is tried at least once whatever the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        ::Sleep(5);
    }
    return true;
}

RunResult run_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    StartedRun run = start_kcfgup(cwd, args, options);
    // A negative delay means no kill. killed_status becomes the exit code that finish_kcfgup
    // reports, unless the program ended by itself first.
    if (options.kill_after_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(options.kill_after_us));
        ::TerminateProcess(process_of(run), killed_status);
    }
    return finish_kcfgup(run);
}

// Lists one level only: a folder is entered as "<dir>" and not descended into, a file with its
// content. A folder that cannot be searched gives an empty map.
std::map<std::string, std::string> listing_of_long_path(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((dir.wstring() + L"\\*").c_str(), &found);
    for (bool more = find != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(find, &found)) {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries[as_listed(utf8(fs::path(name)))] = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                                                       ? "<dir>"
                                                       : as_string(read_file(dir.wstring() + L"\\" + name));
    }
    if (find != INVALID_HANDLE_VALUE)
        ::FindClose(find);
    return entries;
}

std::string machine_name()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // On the way in size counts the terminator; on success it comes back as the length without it.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &size) && size > 0 ? utf8(std::wstring(name, size)) : "localhost";
}

std::string command_holding_until(const fs::path& held, const fs::path& go)
{
    // A step of zero makes the for loop endless, so it tests for go without pause until the file
    // exists and exit ends the shell. The single % is the form for a command line; a batch file
    // would need two.
    return "type nul > \"" + held.string() + "\" & for /l %i in (0,0,1) do @if exist \"" + go.string() +
           "\" exit 0";
}

} // namespace kcfgup::test
