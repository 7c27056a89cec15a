// The built program on a pseudo-terminal: what it sends before the banner,
// and the key prompt across Ctrl-Z and `fg`, and Ctrl-C.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <term.h>

namespace kcfgup::test {
namespace {

// How long a state may take to show: a checker on a busy machine makes a
// run many times slower.
std::chrono::seconds patience()
{
    return std::chrono::seconds(std::getenv("KCFGUP_WRAPPER") != nullptr ? 300 : 60);
}

// The program, under the checker of KCFGUP_WRAPPER when one is set.
std::vector<std::string> command(const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    if (const char* text = std::getenv("KCFGUP_WRAPPER")) {
        std::istringstream split(text);
        for (std::string word; split >> word;)
            words.push_back(word);
    }
    words.push_back(KCFGUP_BIN);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

[[noreturn]] void exec(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv.front(), argv.data());
    ::_exit(127);
}

// A run on a terminal of its own. With job control, the program runs in a
// process group of its own under a small shell, as from an interactive
// shell; without it, the program leads the terminal's session.
struct TerminalRun {
    int master = -1;
    pid_t leader = -1;  // the session leader: the program or its shell
    pid_t program = -1; // also its process group under job control
    std::string output;

    TerminalRun() = default;
    TerminalRun(TerminalRun&& other) noexcept
        : master(std::exchange(other.master, -1)), leader(std::exchange(other.leader, -1)),
          program(std::exchange(other.program, -1)), output(std::move(other.output))
    {
    }
    TerminalRun& operator=(TerminalRun&&) = delete;

    ~TerminalRun()
    {
        if (leader > 0) {
            ::kill(program > 0 ? -program : leader, SIGKILL);
            ::kill(leader, SIGKILL);
            ::waitpid(leader, nullptr, 0);
        }
        if (master >= 0)
            ::close(master);
    }

    // Reads what has arrived within the given time; false once the terminal
    // is closed on the other side.
    bool read_for(std::chrono::milliseconds time)
    {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(time.count())) <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        output.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    bool wait_for(const std::function<bool()>& condition)
    {
        const auto until = std::chrono::steady_clock::now() + patience();
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until || !read_for(std::chrono::milliseconds(10)))
                return condition();
        }
        return true;
    }

    // Everything up to the closing of the terminal, and how the leader ended.
    int finish()
    {
        const auto until = std::chrono::steady_clock::now() + patience();
        while (read_for(std::chrono::milliseconds(50)) && std::chrono::steady_clock::now() < until) {
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(leader, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != leader) {
            ADD_FAILURE() << "the run did not end; it printed:\n" << output;
            return -1;
        }
        leader = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    termios modes() const
    {
        termios now{};
        ::tcgetattr(master, &now);
        return now;
    }

    bool prompt_modes() const { return (modes().c_lflag & (ICANON | ECHO)) == 0; }
    bool line_modes() const { return (modes().c_lflag & (ICANON | ECHO)) == (ICANON | ECHO); }

    char state() const
    {
        std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }

    void type(char c) const { ASSERT_EQ(::write(master, &c, 1), 1); }
};

using Locale = std::vector<std::pair<std::string, std::string>>;

// Starts the program on a new pseudo-terminal; nothing when none can be had.
// term is the value of TERM, or nothing to leave it unset. With `output`,
// standard output goes to that file instead, as `kcfgup komu > log.txt`;
// with `input`, standard input is that descriptor, as `kcfgup < keys.txt`.
// With `locale`, LC_ALL, LC_CTYPE and LANG are unset but for those it sets.
std::optional<TerminalRun> start(const fs::path& cwd, std::optional<std::string> term, bool job_control,
                                 const std::optional<fs::path>& output = std::nullopt, int input = -1,
                                 const std::optional<Locale>& locale = std::nullopt)
{
    int report[2];
    if (::pipe(report) != 0)
        return std::nullopt;
    const std::vector<std::string> words = command({});
    TerminalRun run;
    run.leader = ::forkpty(&run.master, nullptr, nullptr, nullptr);
    if (run.leader < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    if (run.leader == 0) {
        ::close(report[0]);
        // A new terminal's shell starts with every signal at its default; a
        // suite started in the background of a script has Ctrl-C ignored,
        // and the run would rightly keep ignoring it.
        for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT})
            std::signal(signal_number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        if (term)
            ::setenv("TERM", term->c_str(), 1);
        else
            ::unsetenv("TERM");
        if (locale) {
            for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
                ::unsetenv(name);
            for (const auto& [name, value] : *locale)
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (output) {
            const int fd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
                ::_exit(124);
            ::close(fd);
        }
        if (input >= 0 && ::dup2(input, STDIN_FILENO) < 0)
            ::_exit(123);
        if (!job_control) {
            ::close(report[1]);
            exec(words);
        }
        const pid_t program = ::fork();
        if (program == 0) {
            ::close(report[1]);
            std::signal(SIGTTOU, SIG_IGN);
            ::setpgid(0, 0);
            ::tcsetpgrp(STDIN_FILENO, ::getpid());
            std::signal(SIGTTOU, SIG_DFL);
            exec(words);
        }
        ::setpgid(program, program);
        if (::write(report[1], &program, sizeof program) != sizeof program)
            ::_exit(125);
        ::close(report[1]);
        int status = 0;
        ::waitpid(program, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(report[1]);
    run.program = run.leader;
    if (job_control && ::read(report[0], &run.program, sizeof run.program) != sizeof run.program)
        run.program = -1;
    ::close(report[0]);
    return run;
}

#define START_OR_SKIP(run, ...)                                                                                   \
    std::optional<TerminalRun> run = start(__VA_ARGS__);                                                        \
    if (!run)                                                                                                     \
        GTEST_SKIP() << "no pseudo-terminal can be had here: " << std::strerror(errno);                         \
    ASSERT_GT(run->program, 0)

// The clear capability of a terminal type, as terminfo gives it.
std::optional<std::string> terminfo_clear(const char* type)
{
    int error = 0;
    if (::setupterm(type, STDERR_FILENO, &error) != 0)
        return std::nullopt;
    const char* sequence = ::tigetstr("clear");
    std::optional<std::string> found;
    if (sequence != nullptr && sequence != reinterpret_cast<char*>(-1))
        found = sequence;
    ::del_curterm(cur_term);
    return found;
}

TEST(Terminal, ClearsWithTheTerminalsOwnSequenceAndKeepsScrollback)
{
    const std::optional<std::string> xterm_clear = terminfo_clear("xterm");
    if (!xterm_clear)
        GTEST_SKIP() << "terminfo has no clear capability for xterm here";
    ASSERT_EQ(xterm_clear->find("$<"), std::string::npos) << "xterm's clear is expected without padding";

    struct Case {
        std::optional<std::string> term;
        std::string sent;
    };
    const Case cases[] = {
        {"xterm", *xterm_clear},
        {"dumb", ""},             // a terminal that cannot clear
        {std::nullopt, ""},       // no terminal type at all
        {"no-such-terminal", ""}, // one terminfo does not know
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term.value_or("TERM unset"));
        Scratch s;
        START_OR_SKIP(run, s.path, c.term, false);
        run->finish();
        const std::string first_line = "CONVERT - Converts older KOMU configuration files to 2.3 format.\r\n";
        const auto banner_at = run->output.find(first_line);
        ASSERT_NE(banner_at, std::string::npos) << run->output;
        EXPECT_EQ(run->output.substr(0, banner_at), c.sent);
        EXPECT_EQ(run->output.find("\033[3J"), std::string::npos);
    }
}

// A directory in which a run reaches the key prompt without changing a file.
void prepare_prompt_run(const Scratch& s) { write_file(s.path / "A.KVF", "KOMU Voice File Revision 2.30\x1a"); }

TEST(Terminal, CtrlZAtThePromptGivesTheTerminalBackAndFgTakesItAgain)
{
    if (command({}).size() > 1)
        GTEST_SKIP() << "under a checker: valgrind does not stop a program that raises SIGTSTP in its handler";
    Scratch s;
    prepare_prompt_run(s);
    START_OR_SKIP(run, s.path, "dumb", true);
    ASSERT_TRUE(run->wait_for([&] { return run->output.find("Press any key to continue.") != std::string::npos; }))
        << run->output;
    ASSERT_TRUE(run->wait_for([&] { return run->prompt_modes(); })) << "the prompt echoes or waits for a line";

    run->type(static_cast<char>(run->modes().c_cc[VSUSP]));
    ASSERT_TRUE(run->wait_for([&] { return run->state() == 'T'; })) << "Ctrl-Z did not stop the run (state " << run->state() << ")";
    EXPECT_TRUE(run->line_modes()) << "stopped with the terminal left without echo and line editing";

    const std::size_t prompt_at = run->output.find("Press any key to continue.");
    ASSERT_EQ(::kill(-run->program, SIGCONT), 0);
    EXPECT_TRUE(run->wait_for([&] { return run->state() != 'T' && run->prompt_modes(); }))
        << "after fg the prompt echoes or waits for a line";
    EXPECT_TRUE(run->wait_for([&] { return run->output.find("Press any key to continue.", prompt_at + 1) != std::string::npos; }))
        << "after fg the prompt was not shown again:\n" << run->output;

    const std::string before_key = run->output;
    run->type('x'); // one key, no Enter
    EXPECT_EQ(run->finish(), 0);
    EXPECT_EQ(run->output, before_key) << "something was printed after the key prompt";
    EXPECT_TRUE(run->line_modes()) << "the terminal was left without echo and line editing";
}

TEST(Terminal, CtrlCAtThePromptRestoresTheTerminal)
{
    Scratch s;
    prepare_prompt_run(s);
    START_OR_SKIP(run, s.path, "dumb", true);
    ASSERT_TRUE(run->wait_for([&] { return run->output.find("Press any key to continue.") != std::string::npos; }))
        << run->output;
    ASSERT_TRUE(run->wait_for([&] { return run->prompt_modes(); }));
    run->type(static_cast<char>(run->modes().c_cc[VINTR]));
    EXPECT_EQ(run->finish(), 128 + SIGINT);
    EXPECT_TRUE(run->line_modes()) << "the terminal was left without echo and line editing";
}

// Typed at a terminal with its output sent to a file, the run asks nobody
// for a key: the prompt went into the file, and the run ends by itself.
TEST(Terminal, OutputSentToAFileEndsWithoutAKey)
{
    Scratch s;
    prepare_prompt_run(s);
    const fs::path log = s.path / "log.txt";
    START_OR_SKIP(run, s.path, "dumb", false, log);
    EXPECT_EQ(run->finish(), 0);
    EXPECT_EQ(text_of(log), banner() + "A.KVF        not converted: Already 2.3 format file.\n" + closing());
}

// The other way round, `kcfgup < keys.txt` at a terminal: a file is nobody
// typing, so the prompt is shown, nothing is read and the run ends by
// itself.
TEST(Terminal, InputFromAFileIsLeftUnread)
{
    Scratch s;
    prepare_prompt_run(s);
    write_file(s.path / "keys.txt", "xyz");
    const int keys = ::open((s.path / "keys.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keys, 0);
    START_OR_SKIP(run, s.path, "dumb", false, std::nullopt, keys);
    EXPECT_EQ(run->finish(), 0);
    // The run shares the file's offset with this process.
    EXPECT_EQ(::lseek(keys, 0, SEEK_CUR), 0) << "the run read its input";
    ::close(keys);
    std::string screen = run->output;
    for (std::size_t at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", at))
        screen.erase(at, 1);
    EXPECT_EQ(screen, banner() + "A.KVF        not converted: Already 2.3 format file.\n" + closing());
}

// A terminal of an 8-bit locale takes every byte 0x80 to 0x9F as a C1
// control: a lone 0x9B is CSI, and so is the second byte of s acute in
// UTF-8 (C5 9B); there each shows as '?', on standard output and standard
// error alike. A UTF-8 terminal acts on none of them and gets them as they
// are, but for the C1 control and the override written in UTF-8.
TEST(Terminal, BytesAnEightBitLocaleTakesAsCommandsAreMasked)
{
    struct Case {
        const char* comment;
        Locale locale;
        std::string shown; // the name, upper-cased, in its 12-byte field
    };
    const Case cases[] = {
        {"LANG=C", {{"LANG", "C"}}, "A??\xc5???B.KVF"},
        {"no locale set", {}, "A??\xc5???B.KVF"},
        {"LC_ALL before LANG", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, "A??\xc5???B.KVF"},
        {"LC_CTYPE before LANG", {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, "A\x80\x9b\xc5\x9b??B.KVF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        Scratch s;
        write_file(s.path / "a\x80\x9b\xc5\x9b\xc2\x9b\xe2\x80\xae" "b.kvf", old_voice("2.40"));
        START_OR_SKIP(run, s.path, "dumb", false, std::nullopt, -1, c.locale);
        ASSERT_TRUE(run->wait_for([&] { return run->output.find("Press any key to continue.") != std::string::npos; }))
            << run->output;
        ASSERT_TRUE(run->wait_for([&] { return run->prompt_modes(); })) << "the prompt echoes or waits for a line";
        run->type('x');
        EXPECT_EQ(run->finish(), 0);
        std::string screen = run->output;
        for (std::size_t at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", at))
            screen.erase(at, 1);
        std::string typed = c.shown;
        for (char& letter : typed)
            letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        EXPECT_EQ(screen, banner() + c.shown + " renamed: Prior to 2.2 format file.\n" + "kcfgup: " + typed +
                              ": revision \"2.40\" is not one kcfgup knows; set aside as " +
                              typed.substr(0, typed.size() - 1) + "1, where KOMU no longer finds it; kcfgup --restore '" +
                              typed + "' puts it back\n" + "kcfgup: .: summary: 0 converted, 1 set aside, 0 already at 2.30, 0 with a Code; "
                              "0 earlier backups replaced\n" +
                              closing());
    }
}

// Each stream is masked as its own reader takes it: with LANG=C, standard
// output on the terminal and standard error to a file, or the other way
// round, the file keeps a DOS name's bytes and the terminal sees none.
TEST(Terminal, EachStreamIsMaskedAsItsOwnReaderTakesIt)
{
    const std::string name = "a\x80\x9a\x9b" "b.kvf";
    const std::string set_aside = ": revision \"2.40\" is not one kcfgup knows; set aside as ";
    const auto errors = [&](const std::string& shown) {
        return "kcfgup: " + shown + "b.kvf" + set_aside + shown + "b.kv1, where KOMU no longer finds it; "
               "kcfgup --restore '" + shown + "b.kvf' puts it back\n"
               "kcfgup: .: summary: 0 converted, 1 set aside, 0 already at 2.30, 0 with a Code; "
               "0 earlier backups replaced\n";
    };
    {
        SCOPED_TRACE("standard output on the terminal");
        Scratch s;
        write_file(s.path / name, old_voice("2.40"));
        RunOptions options;
        options.output_on_terminal = true;
        options.environment = {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "C"}};
        const RunResult run = run_kcfgup(s.path, {}, options);
        EXPECT_EQ(run.output, banner() + "A???B.KVF    renamed: Prior to 2.2 format file.\n" + closing());
        EXPECT_EQ(run.errors, errors("a\x80\x9a\x9b"));
    }
    {
        SCOPED_TRACE("standard error on the terminal");
        Scratch s;
        write_file(s.path / name, old_voice("2.40"));
        const fs::path log = s.path / "log.txt";
        START_OR_SKIP(run, s.path, "dumb", false, log, -1, Locale{{"LANG", "C"}});
        EXPECT_EQ(run->finish(), 0);
        std::string screen = run->output;
        for (std::size_t at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", at))
            screen.erase(at, 1);
        EXPECT_EQ(screen, errors("a???"));
        EXPECT_EQ(text_of(log), banner() + "A\x80\x9a\x9b" "B.KVF    renamed: Prior to 2.2 format file.\n" + closing());
    }
}

} // namespace
} // namespace kcfgup::test
