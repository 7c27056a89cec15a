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

} // namespace

// Returns as soon as the child is forked. A failed chdir or exec in the child therefore shows up
// later, as exit status 126 or 127 from finish_kcfgup.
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
    // The text is split at whitespace with no regard for quotes: "valgrind -q" gives two words.
    // Unset or blank leaves the list empty and the run unwrapped.
    if (const char* text = std::getenv("KCFGUP_WRAPPER")) {
        std::istringstream words(text);
        for (std::string word; words >> word;)
            wrapper.push_back(word);
    }
    run.wrapped = !wrapper.empty();
    run.pid = ::fork();
    if (run.pid < 0)
        throw std::runtime_error("fork failed");
    // The child must leave this block through exec or _exit; returning would run the rest of the
    // test program a second time.
    if (run.pid == 0) {
        const int in_fd = options.input_fd >= 0 ? options.input_fd
                                                : ::open(options.input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // Set after the fork, so the test process keeps its own environment.
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        // The child drops its copy of the write end first, or its own read would never see end of
        // file. It then discards bytes until the other write ends are closed.
        if (options.start_gate.first >= 0) {
            ::close(options.start_gate.second);
            char byte;
            while (::read(options.start_gate.first, &byte, 1) > 0) {
            }
            ::close(options.start_gate.first);
        }
        // The pointers refer to strings that live until exec. With the wrapper "valgrind -q" and
        // one argument "a" the list is valgrind, -q, the binary, a, null, and valgrind is what
        // gets executed.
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
    return run;
}

// Call this once per run: it reaps the child and then deletes the folder that output_so_far and
// errors_so_far read from.
RunResult finish_kcfgup(StartedRun& run)
{
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    RunResult result;
    // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = text_of(run.side->path / "stdout");
    result.errors = text_of(run.side->path / "stderr");
    if (run.wrapped && result.status == wrapper_error_status)
        ADD_FAILURE() << "the checker found errors:\n" << result.errors;
    run.side.reset();
    return result;
}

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
    // A negative delay means no kill. The child is not reaped until finish_kcfgup, so its pid
    // cannot have passed to another process even if it has already ended.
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
