// Console and process: the screen, the key prompt and the end of the run.
#include "dos_services.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace kcfgup::dos {

namespace {

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Standard output that is not a terminal is written in blocks, as a C
// stream's would be; the block goes out before the key is read, before a
// line on standard error and when the process ends.
struct OutputBlock {
    std::string text;
    ~OutputBlock() { write_all(STDOUT_FILENO, text); }
};

OutputBlock& output_block()
{
    static OutputBlock block;
    return block;
}

bool output_is_terminal()
{
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    return terminal;
}

constexpr std::size_t output_block_size = 1 << 16;

termios saved_terminal{};

extern "C" void restore_terminal_and_reraise(int signal_number)
{
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

constexpr int terminal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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

void start_process() { std::signal(SIGPIPE, SIG_IGN); }

void end_process(int status)
{
    flush_output();
    std::exit(status);
}

void clear_screen()
{
    if (::isatty(STDOUT_FILENO))
        write_all(STDOUT_FILENO, "\033[H\033[2J\033[3J");
}

void print(std::string_view text)
{
    if (output_is_terminal()) {
        write_all(STDOUT_FILENO, text);
        return;
    }
    std::string& block = output_block().text;
    block.append(text);
    if (block.size() >= output_block_size)
        flush_output();
}

void flush_output()
{
    std::string& block = output_block().text;
    write_all(STDOUT_FILENO, block);
    block.clear();
}

void warn(std::string_view text)
{
    std::string line = "kcfgup: ";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        line += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    line += '\n';
    flush_output();
    write_all(STDERR_FILENO, line);
}

int read_key()
{
    flush_output();
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        return read_one_byte();
    termios raw = saved_terminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    for (int signal_number : terminal_signals)
        std::signal(signal_number, restore_terminal_and_reraise);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const int key = read_one_byte();
    // A key that sends a sequence (an arrow) leaves the rest unread.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    for (int signal_number : terminal_signals)
        std::signal(signal_number, SIG_DFL);
    return key;
}

} // namespace kcfgup::dos
