#include "e2e_support.h"

#include <gtest/gtest.h>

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

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

} // namespace

RunResult run_kcfgup(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& options)
{
    const std::string binary = options.seam ? KCFGUP_SEAM_BIN : KCFGUP_BIN;
    Scratch side; // holds standard input and the error stream
    const fs::path input = side.path / "stdin";
    const fs::path errors = side.path / "stderr";
    write_file(input, options.input);

    // KCFGUP_WRAPPER runs every program under a checker such as valgrind.
    std::vector<std::string> wrapper;
    if (const char* text = std::getenv("KCFGUP_WRAPPER")) {
        std::istringstream words(text);
        for (std::string word; words >> word;)
            wrapper.push_back(word);
    }
    int out_pipe[2];
    if (::pipe(out_pipe) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out_pipe[0]);
        const int in_fd = ::open(options.input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        for (const auto& [name, value] : options.environment)
            ::setenv(name.c_str(), value.c_str(), 1);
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
    ::close(out_pipe[1]);
    if (options.kill_after_us >= 0) {
        ::usleep(static_cast<useconds_t>(options.kill_after_us));
        ::kill(child, SIGKILL);
    }
    RunResult result;
    result.output = drain(out_pipe[0]);
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream err(errors);
    result.errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    if (!wrapper.empty() && result.status == wrapper_error_status)
        ADD_FAILURE() << "the checker found errors:\n" << result.errors;
    return result;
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
