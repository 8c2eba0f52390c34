/*
 * floor: the least that replacing a page costs under calpage's design.
 * Copies the page through a 512-byte buffer into a fresh file beside it,
 * written through a 512-byte buffer, syncs that file, renames it over the
 * page and syncs the directory. No scan, no checks beyond the calls'
 * results. The benchmark builds it static, as calpage is.
 *
 * Built with -DFLOOR_EXCHANGE it puts the copy in the page's place as
 * calpage does where the system can exchange two names: it holds the page
 * open until the end, moves the synced copy to a private name, exchanges
 * it with the page, checks that the private name now names the page it
 * read, removes that, and syncs the directory.
 *
 * usage: floor PAGE
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char input[512];
static char output[512];
static char temporary[PATH_MAX];
static char directory[PATH_MAX];

static void
fail(const char *what)
{
	perror(what);
	exit(2);
}

/* The page's name with its last four characters replaced by ".tmp". */
static void
name_temporary(const char *page)
{
	size_t length = strlen(page);

	if (length < 4 || length >= sizeof temporary)
		fail("name");
	memcpy(temporary, page, length - 4);
	memcpy(temporary + length - 4, ".tmp", 5);
}

/* The directory that holds page, "." for a bare name. */
static void
name_directory(const char *page)
{
	const char *slash = strrchr(page, '/');
	size_t length = slash ? (size_t)(slash - page) + 1 : 0;

	if (length == 0) {
		strcpy(directory, ".");
		return;
	}
	memcpy(directory, page, length);
	directory[length] = '\0';
}

static void
write_all(int fd, const char *bytes, size_t length)
{
	while (length > 0) {
		ssize_t written = write(fd, bytes, length);
		if (written < 0)
			fail("write");
		bytes += written;
		length -= (size_t)written;
	}
}

/* Reads in into one buffer and writes it out through another, whole. */
static void
copy(int in, int out)
{
	size_t used = 0;
	ssize_t got;

	while ((got = read(in, input, sizeof input)) > 0) {
		size_t at = 0;
		while (at < (size_t)got) {
			size_t taken = (size_t)got - at;
			if (taken > sizeof output - used)
				taken = sizeof output - used;
			memcpy(output + used, input + at, taken);
			used += taken;
			at += taken;
			if (used == sizeof output) {
				write_all(out, output, used);
				used = 0;
			}
		}
	}
	if (got < 0)
		fail("read");
	write_all(out, output, used);
}

#ifdef FLOOR_EXCHANGE
static char private_name[PATH_MAX];

/* The last component of path. */
static const char *
base_name(const char *path)
{
	const char *slash = strrchr(path, '/');

	return slash ? slash + 1 : path;
}

/*
 * Exchanges the synced copy with the page through a private name, checks
 * that the private name then names the page that was read, and removes it.
 */
static void
exchange(int dir, const char *page, int in)
{
	struct stat read_page, old;

	if ((size_t)snprintf(private_name, sizeof private_name,
	    ".%s.floor-%ld", base_name(page), (long)getpid()) >=
	    sizeof private_name)
		fail("name");
	if (renameat2(dir, base_name(temporary), dir, private_name,
	    RENAME_NOREPLACE) != 0)
		fail("rename");
	if (renameat2(dir, private_name, dir, base_name(page),
	    RENAME_EXCHANGE) != 0)
		fail("exchange");
	if (fstat(in, &read_page) != 0 ||
	    fstatat(dir, private_name, &old, AT_SYMLINK_NOFOLLOW) != 0 ||
	    old.st_ino != read_page.st_ino || old.st_dev != read_page.st_dev)
		fail("check");
	if (unlinkat(dir, private_name, 0) != 0)
		fail("unlink");
}
#endif

int
main(int argc, char *argv[])
{
	int in, out, dir;

	if (argc != 2) {
		fputs("usage: floor PAGE\n", stderr);
		return 2;
	}
	name_temporary(argv[1]);
	name_directory(argv[1]);
	if ((in = open(argv[1], O_RDONLY | O_CLOEXEC)) < 0)
		fail(argv[1]);
	if ((out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
	    0600)) < 0)
		fail(temporary);
	copy(in, out);
	if (fsync(out) != 0)
		fail(temporary);
#ifdef FLOOR_EXCHANGE
	if ((dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
		fail(directory);
	exchange(dir, argv[1], in);
	if (fsync(dir) != 0 || close(out) != 0)
		fail(directory);
	close(in);
#else
	if (close(out) != 0)
		fail(temporary);
	close(in);
	if (rename(temporary, argv[1]) != 0)
		fail("rename");
	if ((dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
	    fsync(dir) != 0)
		fail(directory);
#endif
	close(dir);
	return 0;
}
