// The screen and the end of the run. Standard output that is not a terminal
// is written in blocks, as a C stream's would be; the block goes out before
// the key is read, before a line on standard error and when the process
// ends. The first reason standard output failed is told once the work is
// done: a full disk or a closed pipe never stops the work on disk.
#include "dos_names.h"
#include "dos_services.h"
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace kcfgup::dos {

namespace {

constexpr std::size_t output_block_size = 1 << 16;

host::Error output_error = 0;

void write_output(std::string_view text)
{
    if (const host::Error error = host::write_output(text); error != 0 && output_error == 0)
        output_error = error;
}

struct OutputBlock {
    std::string text;
    ~OutputBlock() { write_output(text); }
};

OutputBlock& output_block()
{
    static OutputBlock block;
    return block;
}

Screen screen_of(bool takes_c1_bytes) { return takes_c1_bytes ? Screen::eight_bit_terminal : Screen::bytes; }

// Each line masked as warn() masks its own: the lines' ends are the only
// controls the program itself prints.
std::string shown_lines(std::string_view text)
{
    const Screen screen = screen_of(host::output_takes_c1_bytes());
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string line(text.substr(0, end));
        mask_control_bytes(line, screen);
        shown.append(line);
        if (end < text.size())
            shown.push_back('\n');
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return shown;
}

} // namespace

void start_process() { output_error = host::start_process(); }

int finish_output(int status)
{
    flush_output();
    if (output_error == 0)
        return status;
    const host::Error error = output_error;
    output_error = 0;
    warn("standard output: " + host::reason_of(error));
    return status == 0 ? 1 : status;
}

void end_process(int status) { std::exit(finish_output(status)); }

void clear_screen()
{
    if (const std::string sequence = host::clear_screen(); !sequence.empty())
        write_output(sequence);
}

void print(std::string_view text)
{
    const std::string shown = shown_lines(text);
    if (host::output_is_terminal()) {
        write_output(shown);
        return;
    }
    std::string& block = output_block().text;
    block.append(shown);
    if (block.size() >= output_block_size)
        flush_output();
}

void flush_output()
{
    std::string& block = output_block().text;
    write_output(block);
    block.clear();
}

void warn(std::string_view text)
{
    std::string line(text);
    mask_control_bytes(line, screen_of(host::errors_take_c1_bytes()));
    line = "kcfgup: " + line + "\n";
    flush_output();
    host::write_error(line);
}

int read_key(std::string_view again)
{
    flush_output();
    if (!host::output_is_terminal() || !host::input_is_terminal())
        return 0;
    return host::read_key(again);
}

void hold_stops() { host::hold_stops(); }

std::string stop_asked()
{
    const int stop = host::kept_stop();
    return stop == 0 ? std::string() : host::stop_name(stop);
}

namespace {

// The stop that let_stops_through() found kept, for end_by_stop().
int stop_let_through = 0;

} // namespace

std::string let_stops_through()
{
    if (const int stop = host::release_stops(); stop != 0)
        stop_let_through = stop;
    return stop_let_through == 0 ? std::string() : host::stop_name(stop_let_through);
}

void end_by_stop()
{
    let_stops_through();
    finish_output(0);
    host::end_by_stop(stop_let_through);
}

std::string shell_word(std::string_view text) { return host::shell_word(text); }

} // namespace kcfgup::dos
