// The POSIX console: standard streams, the terminal's clear sequence from
// terminfo, and the key prompt's terminal modes and signals.
#include "dos_names.h"
#include "dos_services.h"
#include "host.h"

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include <fcntl.h>
#include <termios.h>
#include <sys/resource.h>
#include <unistd.h>

#include <term.h>
// term.h names every capability by a macro; this one is a function of ours.
#undef clear_screen

namespace kcfgup::dos {

namespace {

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A standard stream closed at start would hand its number to the next file
// opened: a converted file could receive the screen text.
bool occupy_closed_streams()
{
    bool closed_output = false;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
        if (fd == STDOUT_FILENO)
            closed_output = true;
    }
    return closed_output;
}

termios saved_terminal{};
termios prompt_terminal{};

void set_handler(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

extern "C" void restore_terminal_and_reraise(int signal_number)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    set_handler(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Ctrl-Z: the shell gets its terminal back as it gave it, and the process
// stops here until it is continued.
extern "C" void restore_terminal_and_stop(int)
{
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    set_handler(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    std::raise(SIGTSTP);
    set_handler(SIGTSTP, restore_terminal_and_stop);
    errno = saved_errno;
}

// What the prompt said, to say again after `fg`: the shell's own lines
// may have scrolled it away. Fixed before the handlers are set.
std::string prompt_again;

// Whatever the shell left on the terminal after `fg`, the prompt needs its
// own modes again.
extern "C" void set_up_terminal_again(int)
{
    const int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &prompt_terminal);
    std::string_view rest = prompt_again;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    errno = saved_errno;
}

struct PromptSignal {
    int signal_number;
    void (*handler)(int);
};
constexpr PromptSignal prompt_signals[] = {
    {SIGINT, restore_terminal_and_reraise},  {SIGTERM, restore_terminal_and_reraise},
    {SIGHUP, restore_terminal_and_reraise},  {SIGQUIT, restore_terminal_and_reraise},
    {SIGTSTP, restore_terminal_and_stop},    {SIGCONT, set_up_terminal_again},
};

std::string pending_output;

extern "C" int append_to_pending(int c)
{
    pending_output += static_cast<char>(c);
    return c;
}

// The terminal's own clear sequence, with its padding, or nothing when the
// terminal is unknown or cannot clear.
std::string terminal_clear_sequence()
{
    int error = 0;
    if (::setupterm(nullptr, STDOUT_FILENO, &error) != 0) // 0 is OK in curses.h
        return {};
    pending_output.clear();
    const char* sequence = ::tigetstr("clear");
    if (sequence != nullptr && sequence != reinterpret_cast<char*>(-1))
        ::tputs(sequence, 1, append_to_pending);
    ::del_curterm(cur_term);
    return std::move(pending_output);
}

// The run sets no locale of its own: it reads the terminal's as setlocale
// would, from the environment.
bool takes_c1_bytes(int fd)
{
    if (::isatty(fd) != 1)
        return false;
    const auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return std::string_view(text == nullptr ? "" : text);
    };
    return !locale_reads_utf8(value("LC_ALL"), value("LC_CTYPE"), value("LANG"));
}

int read_one_byte()
{
    unsigned char key = 0;
    ssize_t got;
    do
        got = ::read(STDIN_FILENO, &key, 1);
    while (got < 0 && errno == EINTR);
    return got == 1 ? key : 0;
}

} // namespace

} // namespace kcfgup::dos

namespace kcfgup::dos::host {

bool output_is_terminal()
{
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool output_takes_c1_bytes()
{
    static const bool takes = takes_c1_bytes(STDOUT_FILENO);
    return takes;
}

bool errors_take_c1_bytes()
{
    static const bool takes = takes_c1_bytes(STDERR_FILENO);
    return takes;
}

Error write_output(std::string_view text)
{
    if (write_all(STDOUT_FILENO, text))
        return 0;
    return errno == 0 ? EIO : errno;
}

void write_error(std::string_view text) { write_all(STDERR_FILENO, text); }

Error start_process()
{
    const bool closed_output = occupy_closed_streams();
    // A closed pipe is a failed write like any other.
    std::signal(SIGPIPE, SIG_IGN);
    catch_stops();
    // New files wait open for the sync between the phases: the more at
    // once, the fewer syncs a large run makes.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? largest_batch + handles_kept_free : files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return closed_output ? EBADF : 0;
}

void kill_now()
{
    std::raise(SIGKILL);
    std::abort();
}

// No scrollback erase: the user's earlier output stays reachable.
std::string clear_screen() { return ::isatty(STDOUT_FILENO) ? terminal_clear_sequence() : std::string(); }

int read_key(std::string_view again)
{
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        return read_one_byte();
    prompt_again = again;
    prompt_terminal = saved_terminal;
    prompt_terminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    prompt_terminal.c_cc[VMIN] = 1;
    prompt_terminal.c_cc[VTIME] = 0;

    // The handlers and the terminal's modes change together, so that no
    // signal finds the one without the other.
    sigset_t held, unheld;
    sigemptyset(&held);
    for (const PromptSignal& entry : prompt_signals)
        sigaddset(&held, entry.signal_number);
    ::sigprocmask(SIG_BLOCK, &held, &unheld);
    struct sigaction previous[std::size(prompt_signals)];
    for (std::size_t i = 0; i < std::size(prompt_signals); ++i) {
        ::sigaction(prompt_signals[i].signal_number, nullptr, &previous[i]);
        // A signal the shell has us ignore (no job control) stays ignored.
        if (previous[i].sa_handler != SIG_IGN)
            set_handler(prompt_signals[i].signal_number, prompt_signals[i].handler);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &prompt_terminal);
    ::sigprocmask(SIG_SETMASK, &unheld, nullptr);

    const int key = read_one_byte();

    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    // A key that sends a sequence (an arrow) leaves the rest unread.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (std::size_t i = 0; i < std::size(prompt_signals); ++i)
        ::sigaction(prompt_signals[i].signal_number, &previous[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &unheld, nullptr);
    return key;
}

} // namespace kcfgup::dos::host
