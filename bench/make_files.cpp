// Writes N lower-case files of revision 2.20 into a fresh directory: half
// voice files of 600 bytes, half KEF files of 2,000 bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<unsigned char> contents(std::size_t length, std::size_t revision_offset, unsigned salt)
{
    std::vector<unsigned char> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>((i * 7 + 3 + salt) & 0xFF);
    const char revision[] = "2.20";
    for (std::size_t i = 0; i < 4; ++i)
        bytes[revision_offset + i] = static_cast<unsigned char>(revision[i]);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_files DIRECTORY N\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long count = std::atol(argv[2]);
    if (::mkdir(dir.c_str(), 0755) != 0) {
        std::perror(dir.c_str());
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        char name[32];
        const bool kef = i % 2 == 1;
        std::snprintf(name, sizeof name, kef ? "/k%06ld.kef" : "/v%06ld.kvf", i);
        const auto bytes = kef ? contents(2000, 31, static_cast<unsigned>(i)) : contents(600, 25, static_cast<unsigned>(i));
        const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
            std::perror(name);
            return 1;
        }
    }
    return 0;
}
