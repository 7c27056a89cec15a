// Stops through the console's control handler, which Windows runs on a
// thread of its own: it only notes the first stop while the run holds
// them. Returning FALSE hands the event on to the default handler, which
// ends the process with STATUS_CONTROL_C_EXIT.
#include "host.h"
#include "host_tree.h"
#include "stop_status.h"

#include <atomic>
#include <string>

namespace kcfgup::dos::host {

namespace {

// 0: a stop ends the process at once; 1: stops are held and none came;
// above that, the kept stop's event + 2.
std::atomic<int> stop_state{0};
constexpr int held_state = 1;

bool window_goes(DWORD event)
{
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI note_stop(DWORD event)
{
    int expected = held_state;
    if (!stop_state.compare_exchange_strong(expected, static_cast<int>(event) + 2))
        return FALSE;
    // Windows ends the process once the handler returns from these, and
    // gives it a few seconds: the run uses them to finish what it holds.
    if (window_goes(event))
        ::Sleep(INFINITE);
    return TRUE;
}

DWORD WINAPI deliver_on_own_thread(LPVOID parameter)
{
    if (!note_stop(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(parameter))))
        ::ExitProcess(control_c_exit);
    return 0;
}

} // namespace

void catch_stops() { ::SetConsoleCtrlHandler(note_stop, TRUE); }

void hold_stops()
{
    int expected = 0;
    stop_state.compare_exchange_strong(expected, held_state);
}

int kept_stop()
{
    const int state = stop_state.load();
    return state > held_state ? state - 1 : 0;
}

int release_stops()
{
    const int state = stop_state.exchange(0);
    return state > held_state ? state - 1 : 0;
}

std::string stop_name(int stop)
{
    switch (static_cast<DWORD>(stop - 1)) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console window's closing";
    case CTRL_LOGOFF_EVENT: return "the user's logging off";
    case CTRL_SHUTDOWN_EVENT: return "the system's shutting down";
    }
    return "console event " + std::to_string(stop - 1);
}

void end_by_stop(int) { ::ExitProcess(control_c_exit); }

// As the console delivers it: the handler on a thread of its own. The call
// returns once the handler has kept the stop or ended the process; a
// closing window's handler does not return.
void deliver_stop(std::string_view which)
{
    const DWORD event = which == "TERM" ? CTRL_BREAK_EVENT : which == "HUP" ? CTRL_CLOSE_EVENT : CTRL_C_EVENT;
    const int before = stop_state.load();
    HANDLE thread = ::CreateThread(nullptr, 0, deliver_on_own_thread,
                                   reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr)
        return;
    while (::WaitForSingleObject(thread, 1) == WAIT_TIMEOUT && stop_state.load() == before) {
    }
    ::CloseHandle(thread);
}

// Windows names hold no '"': one pair of quotes covers any name.
std::string shell_word(std::string_view text)
{
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.\\/-+:,@=";
    if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos)
        return std::string(text);
    std::string quoted(1, '"');
    quoted.append(text);
    quoted.push_back('"');
    return quoted;
}

} // namespace kcfgup::dos::host
