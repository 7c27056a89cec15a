// A passthrough FUSE file system over one directory that refuses what many
// network and cloud mounts refuse: hard links (EPERM) and rename flags such
// as RENAME_NOREPLACE (EINVAL). Names keep their case and are compared
// exactly, as on the directory below. With REFUSING_FS_NAME_MAX=N in its
// environment it takes names of at most N bytes (ENAMETOOLONG), and says
// so, as file systems with short names do (ecryptfs: 143).
//   refusing_fs SOURCE MOUNTPOINT [FUSE options]
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static int source_fd = -1;
static size_t longest_name = 0; // 0: as the directory below takes them

// Whether the last component of a path is longer than the mount takes.
static int too_long(const char* path)
{
    const char* last = strrchr(path, '/');
    return longest_name != 0 && strlen(last == NULL ? path : last + 1) > longest_name;
}

// Paths from FUSE start with '/'; below the source they are relative.
static const char* below(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static int result(int r) { return r < 0 ? -errno : r; }

static void* on_init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int on_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fstat((int)fi->fh, st));
    return result(fstatat(source_fd, below(path), st, AT_SYMLINK_NOFOLLOW));
}

static int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    const int fd = openat(source_fd, below(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        return -errno;
    }
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)(DTTOIF(entry->d_type));
        if (fill(buf, entry->d_name, &st, 0, 0) != 0)
            break;
    }
    closedir(dir);
    return 0;
}

static int on_open(const char* path, struct fuse_file_info* fi)
{
    const int fd = openat(source_fd, below(path), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int on_create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (too_long(path))
        return -ENAMETOOLONG;
    const int fd = openat(source_fd, below(path), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int on_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    return result((int)pread((int)fi->fh, buf, size, offset));
}

static int on_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    (void)path;
    return result((int)pwrite((int)fi->fh, buf, size, offset));
}

static int on_release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int on_fsync(const char* path, int datasync, struct fuse_file_info* fi)
{
    (void)path;
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int on_truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(ftruncate((int)fi->fh, size));
    const int fd = openat(source_fd, below(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    const int r = result(ftruncate(fd, size));
    close(fd);
    return r;
}

static int on_unlink(const char* path) { return result(unlinkat(source_fd, below(path), 0)); }
static int on_rmdir(const char* path) { return result(unlinkat(source_fd, below(path), AT_REMOVEDIR)); }
static int on_mkdir(const char* path, mode_t mode)
{
    if (too_long(path))
        return -ENAMETOOLONG;
    return result(mkdirat(source_fd, below(path), mode));
}

static int on_mknod(const char* path, mode_t mode, dev_t rdev)
{
    if (too_long(path))
        return -ENAMETOOLONG;
    return result(mknodat(source_fd, below(path), mode, rdev));
}

static int on_symlink(const char* target, const char* path)
{
    if (too_long(path))
        return -ENAMETOOLONG;
    return result(symlinkat(target, source_fd, below(path)));
}

static int on_readlink(const char* path, char* buf, size_t size)
{
    const ssize_t length = readlinkat(source_fd, below(path), buf, size - 1);
    if (length < 0)
        return -errno;
    buf[length] = '\0';
    return 0;
}

static int on_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    if (too_long(to))
        return -ENAMETOOLONG;
    return result(renameat(source_fd, below(from), source_fd, below(to)));
}

static int on_link(const char* from, const char* to)
{
    (void)from;
    (void)to;
    return -EPERM;
}

static int on_chmod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(source_fd, below(path), mode, 0));
}

static int on_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(source_fd, below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int on_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi)
{
    if (fi != NULL)
        return result(futimens((int)fi->fh, tv));
    return result(utimensat(source_fd, below(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int on_statfs(const char* path, struct statvfs* st)
{
    (void)path;
    if (fstatvfs(source_fd, st) != 0)
        return -errno;
    if (longest_name != 0)
        st->f_namemax = longest_name;
    return 0;
}

static const struct fuse_operations operations = {
    .init = on_init,
    .getattr = on_getattr,
    .readdir = on_readdir,
    .open = on_open,
    .create = on_create,
    .read = on_read,
    .write = on_write,
    .release = on_release,
    .fsync = on_fsync,
    .truncate = on_truncate,
    .unlink = on_unlink,
    .rmdir = on_rmdir,
    .mkdir = on_mkdir,
    .mknod = on_mknod,
    .symlink = on_symlink,
    .readlink = on_readlink,
    .rename = on_rename,
    .link = on_link,
    .chmod = on_chmod,
    .chown = on_chown,
    .utimens = on_utimens,
    .statfs = on_statfs,
};

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [FUSE options]\n", argv[0]);
        return 2;
    }
    source_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    const char* limit = getenv("REFUSING_FS_NAME_MAX");
    if (limit != NULL)
        longest_name = strtoul(limit, NULL, 10);
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &operations, NULL);
}
