// The Windows console and process: the command line as Windows gives it,
// the console window, and the key prompt's console modes.
#include "dos_services.h"
#include "host_tree.h"

#include <shellapi.h>

#include <cerrno>
#include <cstdlib>

// The C runtime leaves '*' and '?' in the arguments as typed: the program
// matches them itself, by its own rules.
extern "C" {
int _dowildcard = 0;
}

namespace kcfgup::dos {

namespace {

using host::narrow;
using host::wide;
using host::errno_of;

HANDLE standard(DWORD which) { return ::GetStdHandle(which); }

bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

// A file or a pipe gets CR LF at each line's end, as DOS wrote redirected
// output. A LF that already follows a CR, in this text or as the last byte
// of the stream's previous write, stays alone.
std::string with_crlf(std::string_view text, bool& after_cr)
{
    std::string ended;
    ended.reserve(text.size() + text.size() / 32 + 1);
    for (const char c : text) {
        if (c == '\n' && !after_cr)
            ended.push_back('\r');
        ended.push_back(c);
        after_cr = c == '\r';
    }
    return ended;
}

// A console takes UTF-16, so that names outside ASCII show as they are;
// anything else gets the bytes, with CR LF line ends.
bool write_all(HANDLE handle, std::string_view text, bool console, bool& after_cr)
{
    if (console) {
        const std::wstring shown = wide(text);
        std::wstring_view rest = shown;
        while (!rest.empty()) {
            DWORD written = 0;
            if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
                written == 0)
                return false;
            rest.remove_prefix(written);
        }
        return true;
    }
    const std::string ended = with_crlf(text, after_cr);
    std::string_view rest = ended;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!::WriteFile(handle, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0)
            return false;
        rest.remove_prefix(written);
    }
    return true;
}

bool output_after_cr = false;
bool errors_after_cr = false;

DWORD saved_input_mode = 0;
HANDLE prompt_input = nullptr;

// Ctrl-C at the prompt: the console gets its modes back, and the run ends
// as Windows ends it.
BOOL WINAPI restore_console(DWORD)
{
    if (prompt_input != nullptr)
        ::SetConsoleMode(prompt_input, saved_input_mode);
    return FALSE;
}

int read_one_byte(HANDLE input)
{
    unsigned char key = 0;
    DWORD got = 0;
    if (!::ReadFile(input, &key, 1, &got, nullptr) || got != 1)
        return 0;
    return key;
}

bool is_modifier(WORD key)
{
    return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU || key == VK_CAPITAL || key == VK_NUMLOCK ||
           key == VK_SCROLL || key == VK_LWIN || key == VK_RWIN;
}

// One key press; a key without a character (an arrow) counts as the escape
// that starts its sequence on a Linux terminal.
int read_console_key(HANDLE input)
{
    for (;;) {
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!::ReadConsoleInputW(input, &record, 1, &got) || got != 1)
            return 0;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown ||
            is_modifier(record.Event.KeyEvent.wVirtualKeyCode))
            continue;
        const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
        if (c == 0)
            return 0x1B;
        return c < 0x80 ? c : static_cast<int>(static_cast<unsigned char>(narrow(std::wstring_view(&c, 1))[0]));
    }
}

} // namespace

bool host::output_is_terminal()
{
    static const bool console = is_console(standard(STD_OUTPUT_HANDLE));
    return console;
}

host::Error host::write_output(std::string_view text)
{
    if (write_all(standard(STD_OUTPUT_HANDLE), text, output_is_terminal(), output_after_cr))
        return 0;
    const DWORD error = ::GetLastError();
    return error == ERROR_INVALID_HANDLE ? EBADF : errno_of(error);
}

void host::write_error(std::string_view text)
{
    const HANDLE errors = standard(STD_ERROR_HANDLE);
    write_all(errors, text, is_console(errors), errors_after_cr);
}

bool host::input_is_terminal() { return is_console(standard(STD_INPUT_HANDLE)); }

// A console is written in UTF-16, where a byte that is no UTF-8 becomes
// U+FFFD; any other handle takes the bytes as a file does.
bool host::output_takes_c1_bytes() { return false; }
bool host::errors_take_c1_bytes() { return false; }

host::Error host::start_process()
{
    catch_stops();
    return 0;
}

void host::kill_now()
{
    ::TerminateProcess(::GetCurrentProcess(), 128 + 9);
    std::abort();
}

std::vector<std::string> program_arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(narrow(words[i]));
    ::LocalFree(words);
    return arguments;
}

// Windows' own reading of a command line keeps the '"' of "K:\with space\"
// and joins what follows to the same argument: K:\with space" /e. The two
// ways to type the folder are named, with what followed the quote.
HostHelp host_help()
{
    return {.quoting = "Quote a name that holds a space, and end it without a backslash: "
                       "kcfgup \"C:\\KOMU files\\*.kef\".\n",
            .manual = "kcfgup.txt beside kcfgup.exe tells the rest."};
}

std::string why_no_path(std::string_view argument)
{
    const auto quote = argument.find('"');
    if (quote == std::string_view::npos)
        return {};
    const std::string name(argument.substr(0, quote));
    const std::string rest(argument.substr(quote + 1));
    return std::string(argument) + ": a quoted name that ends in \\\" keeps the quote and what follows it; type \"" +
           name + "\"" + rest + " or \"" + name + "\\\\\"" + rest;
}

// The window's rows are cleared and the cursor put at its top; what scrolled
// out of the window stays reachable.
std::string host::clear_screen()
{
    const HANDLE output = standard(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!is_console(output) || !::GetConsoleScreenBufferInfo(output, &info))
        return {};
    const SHORT width = info.dwSize.X;
    const COORD top{0, info.srWindow.Top};
    const DWORD cells = static_cast<DWORD>(width) * static_cast<DWORD>(info.srWindow.Bottom - info.srWindow.Top + 1);
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(output, L' ', cells, top, &done);
    ::FillConsoleOutputAttribute(output, info.wAttributes, cells, top, &done);
    ::SetConsoleCursorPosition(output, top);
    return {};
}

// A window gives its console back to the run only as it was: there is no
// stopping at the prompt, so nothing is said again.
int host::read_key(std::string_view)
{
    const HANDLE input = standard(STD_INPUT_HANDLE);
    if (!is_console(input) || !::GetConsoleMode(input, &saved_input_mode))
        return read_one_byte(input);
    prompt_input = input;
    ::SetConsoleCtrlHandler(restore_console, TRUE);
    // Processed input stays on, so that Ctrl-C still ends the run.
    ::SetConsoleMode(input, (saved_input_mode | ENABLE_PROCESSED_INPUT) &
                                ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    const int key = read_console_key(input);
    ::FlushConsoleInputBuffer(input);
    ::SetConsoleMode(input, saved_input_mode);
    ::SetConsoleCtrlHandler(restore_console, FALSE);
    prompt_input = nullptr;
    return key;
}

} // namespace kcfgup::dos
