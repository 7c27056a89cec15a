// Stops by signal. The handler only notes the first stop while the run
// holds them; everything else a stop does is the run's, outside the handler.
#include "host.h"
#include "stop_signals.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace kcfgup::dos::host {

namespace {

volatile std::sig_atomic_t holding = 0;
volatile std::sig_atomic_t kept = 0;

void set_default_and_raise(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    std::raise(signal_number);
}

extern "C" void note_stop(int signal_number)
{
    if (holding != 0 && kept == 0) {
        kept = signal_number;
        return;
    }
    // Blocked in its own handler, the signal is delivered, by its default
    // action, as the handler returns.
    set_default_and_raise(signal_number);
}

// The stop signals held back while the handler's state changes.
sigset_t held_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : stop_signals)
        sigaddset(&set, signal_number);
    return set;
}

} // namespace

void catch_stops()
{
    for (const int signal_number : stop_signals) {
        struct sigaction previous {};
        ::sigaction(signal_number, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = note_stop;
        action.sa_mask = held_signals();
        action.sa_flags = SA_RESTART;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void hold_stops() { holding = 1; }

int kept_stop() { return kept; }

int release_stops()
{
    const sigset_t held = held_signals();
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &held, &previous);
    holding = 0;
    const int stop = kept;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return stop;
}

std::string stop_name(int stop)
{
    switch (stop) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    }
    return "signal " + std::to_string(stop);
}

void end_by_stop(int stop)
{
    const sigset_t held = held_signals();
    set_default_and_raise(stop);
    ::sigprocmask(SIG_UNBLOCK, &held, nullptr);
    ::_exit(shell_status_of(stop));
}

void deliver_stop(std::string_view which)
{
    const int signal_number = which == "TERM" ? SIGTERM : which == "HUP" ? SIGHUP : SIGINT;
    std::raise(signal_number);
}

std::string shell_word(std::string_view text)
{
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+:,@%=";
    if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos)
        return std::string(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

} // namespace kcfgup::dos::host
