#include "e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kcfgup::test {

Scratch::Scratch()
{
    std::string name = (fs::temp_directory_path() / "kcfgup-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = name;
}

Scratch::~Scratch()
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::string_view text) { write_file(path, as_bytes(text)); }

Bytes read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

constexpr int wrapper_error_status = 99; // the checker's --error-exitcode

std::string text_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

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
    run.pid = ::fork();
    if (run.pid < 0)
        throw std::runtime_error("fork failed");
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
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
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
    return run;
}

RunResult finish_kcfgup(StartedRun& run)
{
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    RunResult result;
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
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
    if (options.kill_after_us >= 0) {
        ::usleep(static_cast<useconds_t>(options.kill_after_us));
        ::kill(run.pid, SIGKILL);
    }
    return finish_kcfgup(run);
}

std::string as_listed(std::string name)
{
    static const bool fold = std::getenv("KCFGUP_TEST_FOLD_NAMES") != nullptr;
    if (fold)
        for (char& c : name)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
    return name;
}

std::map<std::string, std::string> as_listed(const std::map<std::string, std::string>& files)
{
    std::map<std::string, std::string> listed;
    for (const auto& [name, content] : files)
        listed[as_listed(name)] = content;
    return listed;
}

std::map<std::string, std::string> listing(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = as_listed(entry.path().lexically_relative(dir).string());
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[name] = "<dir>";
        else if (entry.is_fifo())
            entries[name] = "<fifo>";
        else
            entries[name] = as_string(read_file(entry.path()));
    }
    return entries;
}

std::string banner()
{
    return "CONVERT - Converts older KOMU configuration files to 2.3 format.\n"
           "Copyright (C) 2026 the kcfgup developers. Free software under the MIT License.\n"
           "\n";
}

std::string usage_ending(std::string_view message)
{
    return std::string(message) +
           "\n\n"
           "Usage: kcfgup [file name [/<e, v>]]\n"
           "Examples: kcfgup\n"
           "          kcfgup c:\\komu\n"
           "          kcfgup c:\\komu\\komu.kvf\n"
           "          kcfgup c:\\komu\\*.kef\n"
           "          kcfgup c:\\komu\\* /e\n";
}

std::string closing(bool executables_saved)
{
    return std::string(executables_saved ? "\nAll old .EXE files have been saved as .EXK files.\n" : "") +
           "\nPress any key to continue.\n";
}

} // namespace kcfgup::test
