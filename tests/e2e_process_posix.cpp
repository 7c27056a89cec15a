// Running the program on POSIX: fork and exec, with the standard streams
// in files.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::test {

// mkdtemp fills in the X's within name itself, so it needs a writable buffer, and path is set only
// once the directory exists.
Scratch::Scratch()
{
    std::string name = (fs::temp_directory_path() / "kcfgup-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = name;
}

// Failure comes back as an error code built from errno, so a caller can test for it without
// catching an exception.
std::error_code make_pipe(const fs::path& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        return {errno, std::generic_category()};
    return {};
}

// The overload taking an error code keeps a failed removal from throwing out of the destructor.
Scratch::~Scratch()
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

namespace {

constexpr int wrapper_error_status = 99; // the checker's --error-exitcode

int signal_of(std::string_view which) { return which == "TERM" ? SIGTERM : which == "HUP" ? SIGHUP : SIGINT; }

// In the run's process before the exec: the stops as the test asks, the
// rest at their defaults, whatever this test process was started with.
void set_stops(const RunOptions& options)
{
    for (const char* which : {"INT", "TERM", "HUP"}) {
        const bool ignored = std::find(options.ignored_stops.begin(), options.ignored_stops.end(), which) !=
                             options.ignored_stops.end();
        std::signal(signal_of(which), ignored ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A pseudo-terminal for standard output, and a process that copies what
// reaches it into `into` until the last writer is gone. Gives the slave.
int terminal_output(const fs::path& into, StartedRun& run)
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios modes{};
    ::tcgetattr(slave, &modes);
    ::cfmakeraw(&modes);
    ::tcsetattr(slave, TCSANOW, &modes);
    run.copier = ::fork();
    if (run.copier == 0) {
        ::close(slave);
        const int out = ::open(into.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            if (::write(out, buffer, static_cast<std::size_t>(got)) != got)
                break;
        }
        ::_exit(0);
    }
    ::close(master);
    return slave;
}

} // namespace

int stopped_status(std::string_view which) { return 128 + signal_of(which); }

std::string stop_name(std::string_view which) { return "SIG" + std::string(which); }

StartedRun start_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    const std::string binary = options.seam ? KCFGUP_SEAM_BIN : KCFGUP_BIN;
    StartedRun run;
    run.side = std::make_unique<Scratch>();
    const fs::path input = run.side->path / "stdin";
    const fs::path output = run.side->path / "stdout";
    const fs::path errors = run.side->path / "stderr";
    write_file(input, options.input);

    // KCFGUP_WRAPPER runs every program under a checker such as valgrind.
    std::vector<std::string> wrapper;
    if (const char* text = std::getenv("KCFGUP_WRAPPER")) {
        std::istringstream words(text);
        for (std::string word; words >> word;)
            wrapper.push_back(word);
    }
    run.wrapped = !wrapper.empty();
    const int terminal = options.output_on_terminal ? terminal_output(output, run) : -1;
    run.pid = ::fork();
    if (run.pid < 0)
        throw std::runtime_error("fork failed");
    if (run.pid == 0) {
        const int in_fd = options.input_fd >= 0 ? options.input_fd
                                                : ::open(options.input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int out_fd = terminal >= 0 ? terminal : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        if (options.output_on_terminal)
            ::setenv("TERM", "dumb", 1); // no clear sequence before the banner
        set_stops(options);
        if (options.open_files > 0) {
            const rlimit files{static_cast<rlim_t>(options.open_files), static_cast<rlim_t>(options.open_files)};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (options.start_gate.first >= 0) {
            ::close(options.start_gate.second);
            char byte;
            while (::read(options.start_gate.first, &byte, 1) > 0) {
            }
            ::close(options.start_gate.first);
        }
        std::vector<char*> argv;
        for (std::string& word : wrapper)
            argv.push_back(word.data());
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv.front(), argv.data());
        ::_exit(127);
    }
    if (terminal >= 0)
        ::close(terminal);
    return run;
}

RunResult finish_kcfgup(StartedRun& run)
{
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    if (run.copier > 0) {
        int ignored = 0;
        ::waitpid(run.copier, &ignored, 0);
    }
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = text_of(run.side->path / "stdout");
    result.errors = text_of(run.side->path / "stderr");
    if (run.wrapped && result.status == wrapper_error_status)
        ADD_FAILURE() << "the checker found errors:\n" << result.errors;
    run.side.reset();
    return result;
}

void send_stop(const StartedRun& run, std::string_view which) { ::kill(run.pid, signal_of(which)); }

std::string output_so_far(const StartedRun& run) { return text_of(run.side->path / "stdout"); }
std::string errors_so_far(const StartedRun& run) { return text_of(run.side->path / "stderr"); }

bool wait_until(const std::function<bool()>& done, double seconds)
{
    // Under a checker, on a machine busy with other shards, a state takes
    // many times longer to show; only a state that never comes fails.
    if (std::getenv("KCFGUP_WRAPPER") != nullptr)
        seconds *= 10;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the clock, so it is tried at least once even with a limit of
    // zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        ::usleep(5000);
    }
    return true;
}

RunResult run_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    StartedRun run = start_kcfgup(cwd, args, options);
    long waited_us = 0;
    for (const auto& [after_us, which] : options.stops_after_us) {
        if (after_us > waited_us)
            ::usleep(static_cast<useconds_t>(after_us - waited_us));
        waited_us = std::max(waited_us, after_us);
        ::kill(run.pid, signal_of(which));
    }
    if (options.kill_after_us >= 0) {
        ::usleep(static_cast<useconds_t>(options.kill_after_us));
        ::kill(run.pid, SIGKILL);
    }
    return finish_kcfgup(run);
}

std::string machine_name()
{
    // The last byte is held back from gethostname and stays zero, so the name is terminated even
    // when cut short.
    std::array<char, 256> buffer{};
    ::gethostname(buffer.data(), buffer.size() - 1);
    std::string name(buffer.data());
    name.resize(std::min<std::size_t>(name.size(), 64));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            c = '_';
    return name.empty() ? "localhost" : name;
}

std::string command_holding_until(const fs::path& held, const fs::path& go)
{
    // The held file shows that the command is running; it then polls every 10 ms until go exists.
    // Neither path may contain a single quote.
    return "touch '" + held.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done";
}

} // namespace kcfgup::test
